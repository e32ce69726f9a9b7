// The protocol layer without a transport: requests go into the router, response events come out.
#include "rpc/call.h"

#include <gtest/gtest.h>

#include "rpc/compression.h"
#include "rpc/protocol.h"

namespace sandbox::rpc {
namespace {

using Kind = ResponseEvent::Kind;

// Unary handler: fail returns an invalid_argument error, slow waits five seconds on a timer so a
// deadline can cut it short, and anything else is echoed with a prefix naming the codec. It
// records whether the call context carried a deadline.
class Echo final : public MethodHandler {
 public:
  asio::awaitable<UnaryResult> call(CallContext ctx, std::string body, RequestCodec codec) override {
    if (body == "fail") co_return unexpected(invalid_argument("bad input \xc3\xa9"));
    if (body == "slow") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::seconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    seen_deadline = ctx.deadline.has_value();
    co_return std::string(codec == RequestCodec::Json ? "json:" : "proto:") + body;
  }
  // A call with body fail returns before this is set.
  bool seen_deadline = false;
};

// Streams "m0".."m{n-1}", then ends, or fails after `fail_after` messages.
class Counter final : public MethodHandler {
 public:
  asio::awaitable<StreamResult> call_streaming(CallContext, std::string body, RequestCodec) override {
    if (body == "refuse") co_return unexpected(invalid_argument("refused"));
    auto [tx, rx] = runtime::make_channel<ChannelMessageStream::Item>(16);
    int n = std::stoi(body);
    // Every message is queued into the channel before the stream is handed back, so the router
    // reads items that are already waiting.
    for (int i = 0; i < n; ++i) co_await tx.send(ChannelMessageStream::Item("m" + std::to_string(i)));
    // With n of 2 an error item follows the messages, and the router turns it into the stream's
    // final error.
    if (n == 2) co_await tx.send(ChannelMessageStream::Item(unexpected(internal_error("boom"))));
    // Returning destroys tx, the only sender, so the stream ends after the queued items.
    co_return std::unique_ptr<MessageStream>(std::make_unique<ChannelMessageStream>(std::move(rx)));
  }
};

// Collects the events of one call; header reads only the first event's headers, and body joins
// every event's data.
struct Exchange {
  std::vector<ResponseEvent> events;
  const ResponseEvent& head() const { return events.front(); }
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : events.front().headers) {
      if (k == name) return v;
    }
    return "<none>";
  }
  std::string body() const {
    std::string out;
    for (const auto& e : events) out += e.data;
    return out;
  }
};

class RouterTest : public ::testing::Test {
 protected:
  // Two routes are registered: Echo for unary calls, shared with the test through echo, and a
  // fresh Counter for server streaming. Both limits are 1000, the value the size-limit errors
  // below quote.
  RouterTest() {
    RouteTable routes;
    routes["svc/Echo"] = MethodRoute{RouteKind::Unary, echo, 0};
    routes["svc/Count"] = MethodRoute{RouteKind::ServerStreaming, std::make_shared<Counter>(), 1};
    router = std::make_unique<Router>(std::move(routes), Limits{1000, 1000});
  }

  // Starts one call and polls it until a final event: End, Trailers, or a Head that ends the
  // stream. On Pending it runs io one handler at a time until the waker fires or no work is left,
  // then polls again; the guard caps the loop at 1000 polls.
  Exchange run(std::string method, std::string path, Headers headers, std::string body, int http_major = 2,
               bool too_large = false) {
    RequestHead head{std::move(method), std::move(path), std::move(headers), http_major};
    auto call = router->start(std::move(head), std::move(body), too_large, io.get_executor(), io.get_executor());
    Exchange ex;
    bool woken = false;
    runtime::Waker waker = [&] { woken = true; };
    for (int guard = 0; guard < 1000; ++guard) {
      ResponseEvent ev = call->poll(waker);
      if (ev.kind == Kind::Pending) {
        // run_one returns 0 once the context runs out of work, and restart is needed before the
        // context can run again.
        io.restart();
        while (!woken && io.run_one() > 0) {
        }
        woken = false;
        continue;
      }
      bool last = ev.kind == Kind::End || ev.kind == Kind::Trailers || (ev.kind == Kind::Head && ev.end_stream);
      ex.events.push_back(std::move(ev));
      if (last) break;
    }
    return ex;
  }

  asio::io_context io;
  std::shared_ptr<Echo> echo = std::make_shared<Echo>();
  std::unique_ptr<Router> router;
};

TEST_F(RouterTest, ConnectUnarySuccessAndError) {
  auto ex = run("POST", "/svc/Echo", {{"content-type", "application/json"}}, "{}");
  // The three events are Head, the body and End; content_length 7 is the length of json: plus the
  // two-byte body.
  ASSERT_EQ(ex.events.size(), 3u);
  EXPECT_EQ(ex.head().status, 200);
  EXPECT_EQ(ex.head().content_length, 7u);
  EXPECT_EQ(ex.header("content-type"), "application/json");
  EXPECT_EQ(ex.body(), "json:{}");
  EXPECT_FALSE(echo->seen_deadline);

  ex = run("POST", "/svc/Echo", {{"content-type", "application/proto"}}, "fail");
  // The Connect error keeps a JSON content type even though the request was proto.
  EXPECT_EQ(ex.head().status, 400);
  EXPECT_EQ(ex.header("content-type"), "application/json");
  EXPECT_EQ(ex.body(), "{\"code\":\"invalid_argument\",\"message\":\"bad input \xc3\xa9\"}");
}

TEST_F(RouterTest, GrpcUnaryFramesTheMessageAndEndsWithTrailers) {
  std::string req;
  append_envelope(req, 0, "hi");
  // The 5S grpc-timeout is what gives the handler a deadline here.
  auto ex = run("POST", "/svc/Echo", {{"content-type", "application/grpc+proto"}, {"grpc-timeout", "5S"}}, req);
  // The three events are Head, the response envelope and Trailers; the reply is framed like the
  // request.
  ASSERT_EQ(ex.events.size(), 3u);
  EXPECT_EQ(ex.header("content-type"), "application/grpc+proto");
  std::string want;
  append_envelope(want, 0, "proto:hi");
  EXPECT_EQ(ex.events[1].data, want);
  EXPECT_EQ(ex.events[2].kind, Kind::Trailers);
  EXPECT_EQ(ex.events[2].headers, (Headers{{"grpc-status", "0"}}));
  EXPECT_TRUE(echo->seen_deadline);
}

TEST_F(RouterTest, GrpcErrorsAreTrailersOnly) {
  std::string req;
  append_envelope(req, 0, "fail");
  auto ex = run("POST", "/svc/Echo", {{"content-type", "application/grpc"}}, req);
  // An error before any message gives a single Head that carries grpc-status and grpc-message and
  // ends the stream: 3 for invalid_argument with the message percent-encoded, and 12 for an
  // unknown method.
  ASSERT_EQ(ex.events.size(), 1u);
  EXPECT_TRUE(ex.head().end_stream);
  EXPECT_EQ(ex.header("grpc-status"), "3");
  EXPECT_EQ(ex.header("grpc-message"), "bad input %C3%A9");
  ex = run("POST", "/svc/Nope", {{"content-type", "application/grpc"}}, req);
  EXPECT_EQ(ex.header("grpc-status"), "12");
  EXPECT_EQ(ex.header("grpc-message"), "method not found: svc/Nope");
}

TEST_F(RouterTest, StreamsMessagesThenTheEnd) {
  std::string req;
  append_envelope(req, 0, "3");
  auto ex = run("POST", "/svc/Count", {{"content-type", "application/connect+proto"}}, req);
  ASSERT_EQ(ex.events.size(), 6u);  // head, 3 messages, end-stream, end
  // A stream has no content length, and the Connect end-of-stream envelope holds {} when there is
  // no error.
  EXPECT_FALSE(ex.head().content_length.has_value());
  std::string want;
  for (const char* m : {"m0", "m1", "m2"}) append_envelope(want, 0, m);
  append_envelope(want, kFlagEndStream, "{}");
  EXPECT_EQ(ex.body(), want);

  // An error item ends the stream with that error after the messages before it.
  req.clear();
  append_envelope(req, 0, "2");
  // Over gRPC-Web the error goes into a trailer envelope after the two messages, with status 13
  // for internal.
  ex = run("POST", "/svc/Count", {{"content-type", "application/grpc-web"}}, req);
  want.clear();
  for (const char* m : {"m0", "m1"}) append_envelope(want, 0, m);
  append_envelope(want, kFlagWebTrailer, "grpc-status: 13\r\ngrpc-message: boom\r\n");
  EXPECT_EQ(ex.body(), want);
}

TEST_F(RouterTest, RefusalsBeforeAnyHandlerRuns) {
  struct Case {
    std::string method, path, ctype;
    int http_major;
    int status;
  };
  // The cases expect 404 for an unknown method and 405 for any method but POST. They expect 415
  // for a content type the route cannot serve: unsupported text, a stream type on a unary route, a
  // unary type on a streaming route, or gRPC over HTTP/1.
  const Case cases[] = {
      {"POST", "/svc/Missing", "application/json", 1, 404},
      {"GET", "/svc/Echo", "application/json", 1, 405},
      {"PATCH", "/svc/Echo", "application/json", 2, 405},
      {"POST", "/svc/Echo", "text/plain", 2, 415},
      {"POST", "/svc/Echo", "application/connect+json", 2, 415},
      {"POST", "/svc/Count", "application/json", 2, 415},
      {"POST", "/svc/Echo", "application/grpc", 1, 415},  // gRPC needs HTTP/2
  };
  for (const auto& c : cases) {
    auto ex = run(c.method, c.path, {{"content-type", c.ctype}}, "{}", c.http_major);
    EXPECT_EQ(ex.head().status, c.status) << c.method << " " << c.path << " " << c.ctype;
  }
}

TEST_F(RouterTest, SizeLimits) {
  // too_large marks the body as over the limit before it is read, giving 429 with the Connect
  // resource_exhausted error.
  auto ex = run("POST", "/svc/Echo", {{"content-type", "application/json"}}, "", 2, /*too_large=*/true);
  EXPECT_EQ(ex.head().status, 429);
  EXPECT_EQ(ex.body(), R"({"code":"resource_exhausted","message":"request body size exceeds limit 1000"})");

  std::string req;
  // 5000 bytes compress to far less than 1000 but expand past it, so the limit applies after
  // decompression and the call fails with grpc-status 8.
  append_envelope(req, kFlagCompressed, compress(Encoding::Gzip, std::string(5000, 'z')));
  ex = run("POST", "/svc/Echo", {{"content-type", "application/grpc-web"}, {"grpc-encoding", "gzip"}}, req);
  EXPECT_NE(ex.body().find("grpc-status: 8\r\ngrpc-message: message size "), std::string::npos);
  EXPECT_NE(ex.body().find(" exceeds limit 1000\r\n"), std::string::npos);

  // A compressed flag without an encoding cannot be read.
  ex = run("POST", "/svc/Echo", {{"content-type", "application/grpc"}}, req);
  // Status 13 here is the internal code, not the size error.
  EXPECT_EQ(ex.header("grpc-status"), "13");
}

TEST_F(RouterTest, DeadlineEndsASlowUnaryCall) {
  auto start = std::chrono::steady_clock::now();
  // A 50 ms Connect timeout runs against the five-second handler; the elapsed-time check shows the
  // call was cut short rather than waited out.
  auto ex = run("POST", "/svc/Echo", {{"content-type", "application/proto"}, {"connect-timeout-ms", "50"}}, "slow");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(ex.head().status, 504);
  EXPECT_EQ(ex.body(), R"({"code":"deadline_exceeded","message":"deadline exceeded"})");
}

}  // namespace
}  // namespace sandbox::rpc
