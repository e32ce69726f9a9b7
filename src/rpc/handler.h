#pragma once
// The contract between the protocol layer and the methods it serves.
//
// The layer matches the route, checks the HTTP method, protocol, content type, compression, size
// limits and deadline, decompresses the request and takes it out of its envelope. A handler sees
// only the request message bytes, the codec and the call context, and gives back encoded bytes (a
// unary method), a stream of encoded messages (a server-streaming method), or an RpcError. The
// layer knows nothing of what the methods mean.
//
// Ownership and threads:
//   - Handlers are shared (std::shared_ptr) by the route table and every call in flight; they are
//     called concurrently from the runtime's worker threads and must hold no mutable state.
//   - `call` / `call_streaming` get the request body by value: the bytes live in the handler's
//     coroutine frame, so views may borrow them until the coroutine completes.
//   - The returned awaitable runs on a worker thread of the runtime (not on the connection's strand).
//     If the client goes away or the deadline passes first, the layer stops waiting and drops the
//     result when it arrives; the coroutine itself runs to its end.
//   - A MessageStream is owned by the layer from the moment the handler returns it. The layer calls
//     poll_next only when the transport can take another message (HTTP/2 flow control has room, or
//     the previous HTTP/1.1 write completed), so a slow client slows the producer. It is polled
//     from one thread at a time, never concurrently. The stream is destroyed when it ends, after an
//     error item, when the deadline passes, or as soon as the client is gone; destroying it must
//     release its producers (for a channel-backed stream: close the receiving end).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/error.h"
#include "runtime/asio.h"
#include "runtime/channel.h"
#include "util/result.h"

namespace sandbox::rpc {

// Request or response header fields; names are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class RouteKind : uint8_t { Unary = 0, ServerStreaming = 1 };

// The message codec of one call, chosen from the request's content type. Every response message of
// the call is encoded with the same codec.
enum class RequestCodec : uint8_t { Proto = 0, Json = 1 };

struct CallContext {
  Headers headers;
  // Set when the client sent a timeout; the layer itself ends the call when it passes.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The first header of that (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// Encoded response message of a unary call, or its error.
using UnaryResult = Result<std::string, RpcError>;

// A server stream of encoded messages, pulled by the layer.
class MessageStream {
 public:
  enum class State : uint8_t { Message, Error, Pending, End };
  struct Poll {
    State state = State::End;
    std::string message;  // State::Message: one encoded message
    RpcError error{ConnectCode::Internal, {}};  // State::Error: ends the call with this error

    static Poll of_message(std::string m) { return {State::Message, std::move(m), {ConnectCode::Internal, {}}}; }
    static Poll of_error(RpcError e) { return {State::Error, {}, std::move(e)}; }
    static Poll pending() { return {State::Pending, {}, {ConnectCode::Internal, {}}}; }
    static Poll end() { return {State::End, {}, {ConnectCode::Internal, {}}}; }
  };

  virtual ~MessageStream() = default;
  // Never blocks. Pending means `waker` has been stored and will be called once (from any thread)
  // when polling again can make progress. After End, further polls return End.
  virtual Poll poll_next(runtime::Waker waker) = 0;
};

using StreamResult = Result<std::unique_ptr<MessageStream>, RpcError>;

class MethodHandler {
 public:
  virtual ~MethodHandler() = default;

  // Unary routes.
  virtual asio::awaitable<UnaryResult> call(CallContext ctx, std::string body, RequestCodec codec);
  // Server-streaming routes: the stream, or an error before any stream exists.
  virtual asio::awaitable<StreamResult> call_streaming(CallContext ctx, std::string body, RequestCodec codec);

  // Whether the method may be called with GET; false for every method of this system.
  virtual bool unary_handler_flag() const { return false; }
};

struct MethodRoute {
  RouteKind kind = RouteKind::Unary;
  std::shared_ptr<MethodHandler> handler;
  // Unary: 1 when GET is allowed. ServerStreaming: the streaming kind, 1.
  uint8_t flag = 0;
};

// Route key ("sandbox.v2.Sandbox/Execute") to route.
using RouteTable = std::unordered_map<std::string, MethodRoute>;

// The two request-size limits, in bytes; the largest value means no limit.
struct Limits {
  uint64_t body_limit = UINT64_MAX;     // a request body as received
  uint64_t message_limit = UINT64_MAX;  // a request message once decompressed and unwrapped
};

// A stream over a channel of already-encoded items (an encoded message or an error), for handlers
// whose producers encode as they go. Dropping it closes the channel.
class ChannelMessageStream final : public MessageStream {
 public:
  using Item = Result<std::string, RpcError>;
  explicit ChannelMessageStream(runtime::Receiver<Item> rx) : rx_(std::move(rx)) {}
  Poll poll_next(runtime::Waker waker) override;

 private:
  runtime::Receiver<Item> rx_;
  bool ended_ = false;
};

}  // namespace sandbox::rpc
