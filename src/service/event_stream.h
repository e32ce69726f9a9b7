#pragma once
// The Execute event stream and its encoding for the client's codec.
//
// execute() returns an ExecuteEventStream: the receiving end of a bounded channel of
// EVENT_CHANNEL_CAPACITY items, each an ExecuteResponse or an RpcError. encode_execute_event wraps it
// for the protocol layer, which pulls one item at a time when the transport can take it; the
// stream keeps no queue of its own, so a slow client holds the producers back through the channel.
// Dropping the encoded stream closes the channel and every later send fails at once.

#include <cstddef>
#include <memory>

#include "rpc/error.h"
#include "rpc/handler.h"
#include "runtime/channel.h"
#include "util/result.h"
#include "wire/messages.h"

namespace sandbox::service {

inline constexpr size_t EVENT_CHANNEL_CAPACITY = 16;

using ExecuteItem = Result<wire::ExecuteResponse, rpc::RpcError>;
using ExecuteEventStream = runtime::Receiver<ExecuteItem>;
using ExecuteEventSender = runtime::Sender<ExecuteItem>;

// One ExecuteResponse in the codec: exact-size protobuf bytes, or compact proto3 JSON.
std::string encode_execute_response(const wire::ExecuteResponse& message, rpc::RequestCodec codec);

std::unique_ptr<rpc::MessageStream> encode_execute_event(ExecuteEventStream source, rpc::RequestCodec codec);

}  // namespace sandbox::service
