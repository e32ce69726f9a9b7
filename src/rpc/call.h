#pragma once
// One RPC call as the transports see it: the router turns a request (head and whole body) into a
// Call, and the transport pulls response events from it whenever it can send more. Everything the
// three protocols prescribe (status, headers, envelopes, compression, errors, deadlines) happens
// here; the transports only frame bytes for HTTP/1.1 or HTTP/2.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rpc/handler.h"
#include "runtime/asio.h"

namespace sandbox::rpc {

struct RequestHead {
  std::string method;  // "POST"
  std::string path;    // "/sandbox.v2.Sandbox/Health"
  Headers headers;     // lower-case names, in arrival order
  int http_major = 1;  // 1 or 2

  const std::string* header(std::string_view name) const;
};

struct ResponseEvent {
  enum class Kind : uint8_t { Pending, Head, Data, Trailers, End };
  Kind kind = Kind::Pending;
  int status = 0;                          // Head
  Headers headers;                         // Head, Trailers
  bool end_stream = false;                 // Head: nothing follows (a trailers-only response)
  std::optional<uint64_t> content_length;  // Head: total body size when known up front
  std::string data;                        // Data
};

class Call {
 public:
  virtual ~Call() = default;
  // Called on the connection's strand whenever the transport can take more. Pending means `waker`
  // (callable from any thread) will be called when polling again can make progress. After End
  // (or a Trailers event), the call must not be polled again. Destroying the call abandons it
  // and releases the response stream.
  virtual ResponseEvent poll(const runtime::Waker& waker) = 0;
};

class Router {
 public:
  Router(RouteTable routes, Limits limits) : routes_(std::move(routes)), limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // Starts a call for a fully received request. `body_too_large` says the transport stopped
  // reading because the body passed limits().body_limit (`body` is then empty). Handlers run on
  // `io`; timers and handler completions are delivered on `strand`, where poll is called.
  std::unique_ptr<Call> start(RequestHead head, std::string body, bool body_too_large,
                              asio::any_io_executor io, asio::any_io_executor strand) const;

 private:
  RouteTable routes_;
  Limits limits_;
};

}  // namespace sandbox::rpc
