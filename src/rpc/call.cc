/*
 * Turns an incoming RPC request into a Call whose poll yields the response as a sequence of events
 * (head, data, trailers, end) in the Connect, gRPC or gRPC-Web wire form. Router::start validates
 * the request in a fixed order, decodes the one request message and starts the route's handler as
 * a coroutine on the io executor. The handler's result and the deadline timer both land, on the
 * strand, in a shared Completion that they reach weakly, and then wake the stored waker.
 * CallImpl::poll drains its event queue first and otherwise turns what Completion holds into
 * queued events.
 */
#include "rpc/call.h"

#include <fmt/format.h>

#include <deque>

#include "rpc/compression.h"
#include "rpc/protocol.h"

namespace sandbox::rpc {

// Linear scan with an exact, case-sensitive comparison; the first matching header wins and nullptr
// means absent.
const std::string* RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Handlers that do not serve a route kind fail instead of crashing the call.
asio::awaitable<UnaryResult> MethodHandler::call(CallContext, std::string, RequestCodec) {
  co_return unexpected(RpcError{ConnectCode::Unimplemented, "method is not unary"});
}
asio::awaitable<StreamResult> MethodHandler::call_streaming(CallContext, std::string, RequestCodec) {
  co_return unexpected(RpcError{ConnectCode::Unimplemented, "method is not server streaming"});
}

// Once the channel reports its end, ended_ latches and the receiver is closed, so later polls
// return end without touching it. An item holding an error becomes an error result rather than a
// message.
MessageStream::Poll ChannelMessageStream::poll_next(runtime::Waker waker) {
  if (ended_) return Poll::end();
  auto p = rx_.poll_recv(std::move(waker));
  switch (p.state) {
    case runtime::Receiver<Item>::State::Pending: return Poll::pending();
    case runtime::Receiver<Item>::State::End:
      ended_ = true;
      rx_.close();
      return Poll::end();
    case runtime::Receiver<Item>::State::Item: break;
  }
  if (p.item->ok()) return Poll::of_message(std::move(*p.item).value());
  return Poll::of_error(std::move(*p.item).error());
}

namespace {

using Kind = ResponseEvent::Kind;
using Clock = std::chrono::steady_clock;

// Messages smaller than this go out uncompressed even when compression was negotiated: below it
// the compressed form is rarely smaller and costs time on both sides.
constexpr size_t kCompressMinBytes = 1024;

const RpcError kDeadlineError{ConnectCode::DeadlineExceeded, "deadline exceeded"};

// What a finished handler left for the call; shared with the completion handlers, which may
// outlive the call.
struct Completion {
  // Set by spawn's completion handler: unary for unary routes, stream for streaming ones.
  std::optional<UnaryResult> unary;
  std::optional<StreamResult> stream;
  // Set by the deadline timer; poll checks it before either result.
  bool deadline_hit = false;
  runtime::Waker waker;

  // The waker is moved out and cleared before it runs, so each stored waker fires once and a waker
  // stored again during the call is not erased.
  void wake() {
    if (waker) {
      auto w = std::move(waker);
      waker = nullptr;
      w();
    }
  }
};

// Exceptions derived from std::exception become Internal errors carrying what(); any other
// exception reaches spawn's completion handler with an empty result, which is recorded as "handler
// failed".
asio::awaitable<std::optional<UnaryResult>> run_unary(std::shared_ptr<MethodHandler> h, CallContext ctx,
                                                      std::string body, RequestCodec codec) {
  try {
    co_return co_await h->call(std::move(ctx), std::move(body), codec);
  } catch (const std::exception& e) {
    co_return UnaryResult(unexpected(RpcError{ConnectCode::Internal, e.what()}));
  }
}

asio::awaitable<std::optional<StreamResult>> run_streaming(std::shared_ptr<MethodHandler> h, CallContext ctx,
                                                           std::string body, RequestCodec codec) {
  try {
    co_return co_await h->call_streaming(std::move(ctx), std::move(body), codec);
  } catch (const std::exception& e) {
    co_return StreamResult(unexpected(RpcError{ConnectCode::Internal, e.what()}));
  }
}

class CallImpl final : public Call {
 public:
  // Completion is shared so the handler's completion and the timer callback can hold it weakly and
  // find it gone once the call is destroyed.
  CallImpl() : done_(std::make_shared<Completion>()) {}
  ~CallImpl() override {
    // Cancelling makes the pending wait complete with an error code, which the timer callback
    // ignores.
    if (timer_) timer_->cancel();
  }

  // Queued events go out one per poll. With the queue empty, the phase decides: a finished handler
  // or a passed deadline is turned into queued events and the loop runs again to return the first
  // of them. A unary success thus reads Pending, then Head, Data and End over three later polls,
  // then End on every poll after.
  ResponseEvent poll(const runtime::Waker& waker) override {
    for (;;) {
      if (!queue_.empty()) {
        ResponseEvent ev = std::move(queue_.front());
        queue_.pop_front();
        return ev;
      }
      switch (phase_) {
        case Phase::Done: return ResponseEvent{Kind::End};
        case Phase::Waiting:
          // The deadline is checked before the results, so when both are present the client gets
          // the deadline error and the handler's result is not used.
          if (done_->deadline_hit) {
            fail(kDeadlineError);
            continue;
          }
          if (done_->unary) {
            finish_unary(std::move(*done_->unary));
            continue;
          }
          if (done_->stream) {
            begin_stream(std::move(*done_->stream));
            continue;
          }
          // Each pending poll replaces the stored waker with the latest one.
          done_->waker = waker;
          return ResponseEvent{Kind::Pending};
        case Phase::Streaming: {
          if (done_->deadline_hit) {
            // Dropping the stream first releases the handler's producer before the deadline error
            // closes the response.
            stream_.reset();
            end_stream(&kDeadlineError);
            continue;
          }
          auto p = stream_->poll_next(waker);
          switch (p.state) {
            case MessageStream::State::Pending:
              // The deadline timer wakes the transport through the same waker.
              done_->waker = waker;
              return ResponseEvent{Kind::Pending};
            // Each message goes out in its own envelope; the phase stays Streaming for the next
            // poll.
            case MessageStream::State::Message: return data_event(frame_message(p.message));
            case MessageStream::State::Error:
              stream_.reset();
              end_stream(&p.error);
              continue;
            case MessageStream::State::End:
              stream_.reset();
              end_stream(nullptr);
              continue;
          }
        }
      }
    }
  }

  // Set up by the router.
  ContentType ct{Protocol::ConnectUnary, RequestCodec::Json};
  // False while the request's content type is unknown; fail then answers in the Connect unary JSON
  // form.
  bool ct_known = false;
  std::string content_type;  // the request's, echoed on success
  // Chosen by Router::start from the request's encoding headers; Identity sends everything
  // uncompressed.
  Encoding response_encoding = Encoding::Identity;

  // Answers at once with this error in the call's protocol form; `status` overrides the
  // Connect unary HTTP status.
  void fail(const RpcError& e, int status = 0) {
    phase_ = Phase::Done;
    // fail can run in any phase, including Streaming, so the handler's stream is dropped first.
    stream_.reset();
    // An unknown content type or Connect unary gets a JSON body with a Content-Length, such as the
    // 404 for an unknown route. gRPC gets a trailers-only response; Connect streaming and gRPC-Web
    // get a normal head followed by an error end frame from end_stream.
    if (!ct_known || ct.protocol == Protocol::ConnectUnary) {
      std::string body = connect_error_json(e);
      push_head(status != 0 ? status : http_status(e.code), {{"content-type", "application/json"}}, false,
                body.size());
      queue_.push_back(data_event(std::move(body)));
      queue_.push_back(ResponseEvent{Kind::End});
      return;
    }
    if (ct.protocol == Protocol::Grpc) {
      // Trailers-only: the status travels in the one HEADERS frame that ends the stream.
      Headers h{{"content-type", content_type}, {"grpc-status", std::to_string(static_cast<int>(e.code))}};
      if (!e.message.empty()) h.emplace_back("grpc-message", percent_encode(e.message));
      if (e.code == ConnectCode::Unimplemented) h.emplace_back("grpc-accept-encoding", "gzip,zstd");
      push_head(200, std::move(h), true, std::nullopt);
      return;
    }
    push_head(200, stream_headers(), false, std::nullopt);
    end_stream(&e);
  }

  // Plain HTTP refusal (405, 415) with a Connect error body for clients that read it.
  void refuse(int status, Headers extra, const RpcError& e) {
    // refuse ignores the protocol: the body is always Connect JSON with a Content-Length.
    phase_ = Phase::Done;
    std::string body = connect_error_json(e);
    extra.emplace_back("content-type", "application/json");
    push_head(status, std::move(extra), false, body.size());
    queue_.push_back(data_event(std::move(body)));
    queue_.push_back(ResponseEvent{Kind::End});
  }

  void start_unary(const MethodRoute& route, CallContext ctx, std::string body, asio::any_io_executor io,
                   asio::any_io_executor strand) {
    // The timer is armed before the handler starts, and both callbacks run on the strand.
    arm_deadline(ctx.deadline, strand);
    spawn(io, strand, &Completion::unary, run_unary(route.handler, std::move(ctx), std::move(body), ct.codec));
  }

  void start_streaming(const MethodRoute& route, CallContext ctx, std::string body, asio::any_io_executor io,
                       asio::any_io_executor strand) {
    arm_deadline(ctx.deadline, strand);
    spawn(io, strand, &Completion::stream, run_streaming(route.handler, std::move(ctx), std::move(body), ct.codec));
  }

 private:
  // Done is also the starting phase, so a call that was never started reports End once its queue
  // is empty.
  enum class Phase : uint8_t { Done, Waiting, Streaming };

  static ResponseEvent data_event(std::string bytes) {
    ResponseEvent ev{Kind::Data};
    ev.data = std::move(bytes);
    return ev;
  }

  // content_length is set only when the whole body is known in advance; streamed responses leave
  // it unset.
  void push_head(int status, Headers h, bool end_stream, std::optional<uint64_t> len) {
    ResponseEvent ev{Kind::Head};
    ev.status = status;
    ev.headers = std::move(h);
    ev.end_stream = end_stream;
    ev.content_length = len;
    queue_.push_back(std::move(ev));
  }

  // Runs the handler on `io`; its result lands in `slot` on the strand. When the call is gone by
  // then, the result is dropped (for a stream, that releases it).
  template <class R>
  void spawn(asio::any_io_executor io, asio::any_io_executor strand, std::optional<R> Completion::*slot,
             asio::awaitable<std::optional<R>> work) {
    // Waiting is set before the coroutine starts, so poll reports Pending until the completion
    // fills slot.
    phase_ = Phase::Waiting;
    std::weak_ptr<Completion> weak = done_;
    asio::co_spawn(io, std::move(work),
                   asio::bind_executor(strand, [weak, slot](std::exception_ptr, std::optional<R> r) {
                     auto d = weak.lock();
                     if (!d) return;
                     (*d).*slot = r ? std::move(r) : std::optional<R>(unexpected(internal_error("handler failed")));
                     d->wake();
                   }));
  }

  void arm_deadline(const std::optional<Clock::time_point>& deadline, asio::any_io_executor strand) {
    // Without a deadline no timer exists; timer_ stays null and every cancel call skips it.
    if (!deadline) return;
    timer_ = std::make_unique<asio::steady_timer>(strand);
    timer_->expires_at(*deadline);
    std::weak_ptr<Completion> weak = done_;
    timer_->async_wait([weak](boost::system::error_code ec) {
      // A non-zero code means the wait was cancelled, by finish_unary, begin_stream or the
      // destructor; only a real expiry marks the deadline.
      if (ec) return;
      if (auto d = weak.lock()) {
        d->deadline_hit = true;
        d->wake();
      }
    });
  }

  Headers stream_headers() const {
    Headers h{{"content-type", content_type}};
    // Connect streaming lists encodings with a space after the comma and gRPC without one; the
    // content-encoding header is added only when the response is compressed.
    bool compressing = response_encoding != Encoding::Identity;
    switch (ct.protocol) {
      case Protocol::ConnectStream:
        if (compressing) h.emplace_back("connect-content-encoding", std::string(encoding_name(response_encoding)));
        h.emplace_back("connect-accept-encoding", "gzip, zstd");
        break;
      case Protocol::Grpc:
      case Protocol::GrpcWeb:
        if (compressing) h.emplace_back("grpc-encoding", std::string(encoding_name(response_encoding)));
        h.emplace_back("grpc-accept-encoding", "gzip,zstd");
        break;
      case Protocol::ConnectUnary: break;
    }
    return h;
  }

  // One response message in an envelope, compressed when negotiated and worth it.
  std::string frame_message(std::string_view msg) const {
    std::string out;
    // Example: with gzip negotiated, a 500-byte message goes out with flags 0 and its own bytes,
    // while a 4000-byte one is compressed and flagged kFlagCompressed.
    if (response_encoding != Encoding::Identity && msg.size() >= kCompressMinBytes) {
      std::string z = compress(response_encoding, msg);
      out.reserve(kEnvelopeHeader + z.size());
      append_envelope(out, kFlagCompressed, z);
    } else {
      out.reserve(kEnvelopeHeader + msg.size());
      append_envelope(out, 0, msg);
    }
    return out;
  }

  // Ends a stream whose head has been sent: success when e is null.
  void end_stream(const RpcError* e) {
    phase_ = Phase::Done;
    // gRPC ends with a Trailers event and returns before the End push: the next poll finds the
    // queue empty and Phase::Done and returns End. gRPC-Web puts its trailers in a body frame
    // flagged kFlagWebTrailer; Connect sends an end-stream envelope built from e, null meaning
    // success.
    switch (ct.protocol) {
      case Protocol::Grpc: {
        ResponseEvent ev{Kind::Trailers};
        ev.headers.emplace_back("grpc-status", std::to_string(e ? static_cast<int>(e->code) : 0));
        if (e && !e->message.empty()) ev.headers.emplace_back("grpc-message", percent_encode(e->message));
        queue_.push_back(std::move(ev));
        return;
      }
      case Protocol::GrpcWeb: {
        std::string frame;
        append_envelope(frame, kFlagWebTrailer, grpc_web_trailer_block(e));
        queue_.push_back(data_event(std::move(frame)));
        break;
      }
      case Protocol::ConnectStream:
      case Protocol::ConnectUnary: {
        std::string frame;
        append_envelope(frame, kFlagEndStream, connect_end_stream_json(e));
        queue_.push_back(data_event(std::move(frame)));
        break;
      }
    }
    queue_.push_back(ResponseEvent{Kind::End});
  }

  void finish_unary(UnaryResult r) {
    // The handler has finished, so the deadline timer is no longer needed.
    if (timer_) timer_->cancel();
    if (!r.ok()) {
      fail(r.error());
      return;
    }
    // A response size that check_response_size rejects is answered with its error instead of the
    // message.
    if (auto too_big = check_response_size(r.value().size())) {
      fail(*too_big);
      return;
    }
    phase_ = Phase::Done;
    std::string msg = std::move(r).value();
    // Connect unary sends the bare message as the body, compressing the whole body at 1024 bytes
    // or more and naming the encoding in content-encoding; Content-Length is the size after
    // compression.
    if (ct.protocol == Protocol::ConnectUnary) {
      Headers h{{"content-type", content_type}};
      if (response_encoding != Encoding::Identity && msg.size() >= kCompressMinBytes) {
        msg = compress(response_encoding, msg);
        h.emplace_back("content-encoding", std::string(encoding_name(response_encoding)));
      }
      h.emplace_back("accept-encoding", "gzip, zstd");
      push_head(200, std::move(h), false, msg.size());
      queue_.push_back(data_event(std::move(msg)));
      queue_.push_back(ResponseEvent{Kind::End});
      return;
    }
    std::string framed = frame_message(msg);
    // gRPC-Web puts the message envelope and the trailer envelope in one body, so its length is
    // known; the remaining gRPC case sends a head without a length, the data, then trailers.
    if (ct.protocol == Protocol::GrpcWeb) {
      append_envelope(framed, kFlagWebTrailer, grpc_web_trailer_block(nullptr));
      push_head(200, stream_headers(), false, framed.size());
      queue_.push_back(data_event(std::move(framed)));
      queue_.push_back(ResponseEvent{Kind::End});
      return;
    }
    push_head(200, stream_headers(), false, std::nullopt);
    queue_.push_back(data_event(std::move(framed)));
    end_stream(nullptr);
  }

  void begin_stream(StreamResult r) {
    // On error the timer is cancelled as in finish_unary; on success it keeps running so the
    // deadline can still end the stream.
    if (!r.ok()) {
      if (timer_) timer_->cancel();
      fail(r.error());
      return;
    }
    stream_ = std::move(r).value();
    phase_ = Phase::Streaming;
    // The head is queued at once, before the first message exists.
    push_head(200, stream_headers(), false, std::nullopt);
  }

  std::deque<ResponseEvent> queue_;
  Phase phase_ = Phase::Done;
  std::shared_ptr<Completion> done_;
  std::unique_ptr<MessageStream> stream_;
  // Null when the call has no deadline.
  std::unique_ptr<asio::steady_timer> timer_;
};

// Connect uses separate content types for unary and streaming calls, so each fits one route kind;
// gRPC and gRPC-Web carry both.
bool protocol_fits(Protocol p, RouteKind kind) {
  switch (p) {
    case Protocol::ConnectUnary: return kind == RouteKind::Unary;
    case Protocol::ConnectStream: return kind == RouteKind::ServerStreaming;
    case Protocol::Grpc:
    case Protocol::GrpcWeb: return true;
  }
  return false;
}

RpcError unsupported_encoding(std::string_view name) {
  return {ConnectCode::Unimplemented,
          fmt::format("unknown compression \"{}\": supported encodings are {}", name, kSupportedEncodings)};
}

RpcError message_too_large(uint64_t size, uint64_t limit) {
  return {ConnectCode::ResourceExhausted, fmt::format("message size {} exceeds limit {}", size, limit)};
}

// Takes the one request message out of an enveloped body.
Result<std::string, RpcError> unwrap_enveloped(std::string_view body, Encoding enc, const Limits& limits,
                                               Protocol p) {
  // A Connect streaming envelope with the end-stream flag is refused with its own message, then
  // any flag besides compressed is refused; exactly one envelope must remain.
  auto envs = split_envelopes(body);
  if (!envs.ok()) return unexpected(invalid_argument("protocol error: " + envs.error()));
  const Envelope* msg = nullptr;
  for (const auto& e : *envs) {
    bool is_end = p == Protocol::ConnectStream && (e.flags & kFlagEndStream) != 0;
    if (is_end) return unexpected(invalid_argument("protocol error: unexpected end-of-stream message in request"));
    if ((e.flags & ~kFlagCompressed) != 0) {
      return unexpected(invalid_argument(fmt::format("protocol error: invalid envelope flags 0x{:02x}", e.flags)));
    }
    if (msg != nullptr) return unexpected(invalid_argument("protocol error: more than one request message"));
    msg = &e;
  }
  if (msg == nullptr) return unexpected(invalid_argument("protocol error: missing request message"));
  bool compressed = (msg->flags & kFlagCompressed) != 0;
  // An empty payload flagged compressed is taken as is, without decompression; the size limit then
  // applies to the raw payload.
  if (!compressed || msg->payload.empty()) {
    if (msg->payload.size() > limits.message_limit) {
      return unexpected(message_too_large(msg->payload.size(), limits.message_limit));
    }
    return std::string(msg->payload);
  }
  if (enc == Encoding::Identity) {
    return unexpected(RpcError{ConnectCode::Internal, "protocol error: compressed message without an encoding"});
  }
  // Decompression is bounded by message_limit, and an output past it is reported as too large with
  // the size that decompress returns.
  auto out = decompress(enc, msg->payload, limits.message_limit);
  if (!out.ok()) {
    if (out.error().too_large) return unexpected(message_too_large(out.error().size, limits.message_limit));
    return unexpected(invalid_argument(fmt::format("failed to decompress message: {}", out.error().message)));
  }
  return std::move(out).value();
}

}  // namespace

// Checks run in this order and the first failure decides the answer: route (404), method (405),
// content type (415), encoding, timeout, then sizes. The content type is parsed before all of
// them, so even the 404 uses the request's protocol form when that type is known.
std::unique_ptr<Call> Router::start(RequestHead head, std::string body, bool body_too_large,
                                    asio::any_io_executor io, asio::any_io_executor strand) const {
  auto call = std::make_unique<CallImpl>();

  const std::string* ctype = head.header("content-type");
  if (ctype) {
    if (auto ct = parse_content_type(*ctype)) {
      call->ct = *ct;
      call->ct_known = true;
      call->content_type = media_type(*ctype);
    }
  }

  std::string_view key = head.path;
  // The route key drops one leading slash: "/pkg.Service/Method" looks up "pkg.Service/Method".
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  auto it = routes_.find(std::string(key));
  if (it == routes_.end()) {
    call->fail({ConnectCode::Unimplemented, fmt::format("method not found: {}", key)}, 404);
    return call;
  }
  const MethodRoute& route = it->second;

  // Every method other than POST ends in 405 with allow: POST; the three branches differ only in
  // the message.
  if (head.method != "POST") {
    bool get_allowed = route.kind == RouteKind::Unary && route.flag != 0;
    if (head.method == "GET" && !get_allowed) {
      call->refuse(405, {{"allow", "POST"}},
                   {ConnectCode::Unimplemented, "GET requests are only supported for idempotent methods"});
      return call;
    }
    if (head.method != "GET") {
      call->refuse(405, {{"allow", "POST"}}, {ConnectCode::Unimplemented, "only GET and POST methods are supported"});
      return call;
    }
    // No route of this server allows GET; a route that did would still need query decoding.
    call->refuse(405, {{"allow", "POST"}}, {ConnectCode::Unimplemented, "GET requests are not supported"});
    return call;
  }

  // gRPC also needs HTTP/2 or later, while gRPC-Web is accepted over HTTP/1.
  bool usable = call->ct_known && protocol_fits(call->ct.protocol, route.kind) &&
                !(call->ct.protocol == Protocol::Grpc && head.http_major < 2);
  if (!usable) {
    const char* accepted = route.kind == RouteKind::Unary
                               ? "application/proto, application/json, application/grpc, application/grpc+proto, "
                                 "application/grpc+json, application/grpc-web, application/grpc-web+proto, "
                                 "application/grpc-web+json"
                               : "application/connect+proto, application/connect+json, application/grpc, "
                                 "application/grpc+proto, application/grpc+json, application/grpc-web, "
                                 "application/grpc-web+proto, application/grpc-web+json";
    call->ct_known = false;
    call->refuse(415, {{"accept-post", accepted}},
                 {ConnectCode::Unimplemented,
                  fmt::format("unsupported content type {:?}", ctype ? std::string_view(*ctype) : "")});
    return call;
  }
  const Protocol proto = call->ct.protocol;
  const bool is_grpc = proto == Protocol::Grpc || proto == Protocol::GrpcWeb;

  // Compression of the request and of the response.
  const char* enc_header = proto == Protocol::ConnectUnary    ? "content-encoding"
                           : proto == Protocol::ConnectStream ? "connect-content-encoding"
                                                              : "grpc-encoding";
  const char* accept_header = proto == Protocol::ConnectUnary    ? "accept-encoding"
                              : proto == Protocol::ConnectStream ? "connect-accept-encoding"
                                                                 : "grpc-accept-encoding";
  Encoding req_enc = Encoding::Identity;
  if (const std::string* v = head.header(enc_header)) {
    auto e = parse_encoding(*v);
    if (!e) {
      call->fail(unsupported_encoding(*v));
      return call;
    }
    req_enc = *e;
  }
  const std::string* accept = head.header(accept_header);
  // Without an accept header the response reuses the request's encoding.
  call->response_encoding = accept ? negotiate_encoding(*accept, req_enc) : req_enc;

  // Deadline.
  CallContext ctx;
  // gRPC reads grpc-timeout and the Connect protocols read connect-timeout-ms; the deadline counts
  // from now, so time spent before this point is not charged.
  if (is_grpc) {
    if (const std::string* v = head.header("grpc-timeout")) {
      auto t = parse_grpc_timeout(*v);
      if (!t) {
        call->fail(invalid_argument(fmt::format("protocol error: invalid grpc-timeout {:?}", *v)));
        return call;
      }
      ctx.deadline = Clock::now() + *t;
    }
  } else if (const std::string* v = head.header("connect-timeout-ms")) {
    auto t = parse_connect_timeout(*v);
    if (!t) {
      call->fail(invalid_argument(fmt::format("protocol error: invalid Connect-Timeout-Ms {:?}", *v)));
      return call;
    }
    ctx.deadline = Clock::now() + *t;
  }

  // Size limits, then the message itself.
  if (body_too_large || body.size() > limits_.body_limit) {
    call->fail({ConnectCode::ResourceExhausted, fmt::format("request body size exceeds limit {}", limits_.body_limit)});
    return call;
  }
  std::string message;
  if (proto == Protocol::ConnectUnary) {
    // An empty body is the empty message even when an encoding is named, so it is never
    // decompressed.
    if (req_enc == Encoding::Identity || body.empty()) {
      if (body.size() > limits_.message_limit) {
        call->fail(message_too_large(body.size(), limits_.message_limit));
        return call;
      }
      message = std::move(body);
    } else {
      auto out = decompress(req_enc, body, limits_.message_limit);
      if (!out.ok()) {
        call->fail(out.error().too_large
                       ? message_too_large(out.error().size, limits_.message_limit)
                       : invalid_argument(fmt::format("failed to decompress message: {}", out.error().message)));
        return call;
      }
      message = std::move(out).value();
    }
  } else {
    auto m = unwrap_enveloped(body, req_enc, limits_, proto);
    if (!m.ok()) {
      call->fail(m.error());
      return call;
    }
    message = std::move(m).value();
  }
  // body is cleared here; in the decompressing branches it still held the request's original
  // bytes.
  body = std::string();

  // The request headers move into the handler's context; head is not used after this point.
  ctx.headers = std::move(head.headers);
  if (route.kind == RouteKind::Unary) {
    call->start_unary(route, std::move(ctx), std::move(message), std::move(io), std::move(strand));
  } else {
    call->start_streaming(route, std::move(ctx), std::move(message), std::move(io), std::move(strand));
  }
  return call;
}

}  // namespace sandbox::rpc
