/*
 * Adapts the Execute event channel to the protocol layer's pull-based message stream. Each poll
 * takes at most one item from the receiver: a response is turned into bytes in the client's codec,
 * and an RpcError is passed on as a stream error.
 */
#include "service/event_stream.h"

#include "wire/encode.h"
#include "wire/json.h"

namespace sandbox::service {
namespace {

class EncodingStream final : public rpc::MessageStream {
 public:
  EncodingStream(ExecuteEventStream source, rpc::RequestCodec codec) : source_(std::move(source)), codec_(codec) {}

  Poll poll_next(runtime::Waker waker) override {
    // Once the channel has reported its end, every later poll answers end without touching the
    // receiver again.
    if (ended_) return Poll::end();
    auto p = source_.poll_recv(std::move(waker));
    switch (p.state) {
      case ExecuteEventStream::State::Pending:
        return Poll::pending();
      case ExecuteEventStream::State::End:
        ended_ = true;
        source_.close();
        return Poll::end();
      case ExecuteEventStream::State::Item:
        break;
    }
    ExecuteItem& item = *p.item;
    // An error item does not set ended_, so a later poll reads the channel again.
    if (!item.ok()) return Poll::of_error(std::move(item).error());
    return Poll::of_message(encode_execute_response(item.value(), codec_));
  }

 private:
  ExecuteEventStream source_;
  rpc::RequestCodec codec_;
  bool ended_ = false;
};

}  // namespace

// Protobuf is used for every codec other than Json.
std::string encode_execute_response(const wire::ExecuteResponse& message, rpc::RequestCodec codec) {
  // The JSON writer cannot fail on these messages (texts, numbers and bytes only).
  if (codec == rpc::RequestCodec::Json) return wire::execute_response_to_json(message);
  return wire::encode_execute_response(message);
}

std::unique_ptr<rpc::MessageStream> encode_execute_event(ExecuteEventStream source, rpc::RequestCodec codec) {
  return std::make_unique<EncodingStream>(std::move(source), codec);
}

}  // namespace sandbox::service
