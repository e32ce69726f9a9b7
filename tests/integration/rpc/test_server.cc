// A stand-in server for the RPC layer's integration tests: the real route keys of
// sandbox.v2.Sandbox over the real listener and protocol layer, with fake handlers.
//
//   rpc_test_server --addr 127.0.0.1:PORT --work-dir DIR [--max-put-bytes-mb N]
//
// Messages are decoded and encoded with the wire library. Health answers a fixed HealthResponse. PutBytes answers with the size of its payload.
// GetBytes answers with max_bytes bytes of 'a' (a large, compressible response). FetchFile with a
// uri of "sleep:MS" answers after MS milliseconds (for deadlines); FetchDir always fails.
// Execute reads its settings from the request's input text, "key=value" words separated by blanks:
//   count=N      output events after the session info (default 3)
//   size=N       bytes per stdout chunk (default 5; the chunk is "chunk" repeated)
//   delay_ms=N   pause before each output event
//   error_after=N  after N output events, end with internal "spawn: fake failure"
//   refuse=1     fail before any stream with invalid_argument "input is not valid utf-8"
// The producer runs on a blocking-pool thread and sends with blocking_send into a channel of 16,
// so a slow client blocks it; after each send it writes the count of events queued so far to
// DIR/produced, and "done" to DIR/released once the stream is gone.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rpc/handler.h"
#include "rpc/server.h"
#include "runtime/blocking_pool.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "wire/encode.h"
#include "wire/json.h"
#include "wire/messages.h"
#include "wire/request.h"

namespace {

using namespace sandbox;
using rpc::RequestCodec;

// Set first from SANDBOX_ADDR and then from --addr, so the flag wins. The value is "host:port",
// and the host may be an IPv6 address in brackets.
std::string g_addr = "127.0.0.1:50051";
// Required: main exits with status 2 while this is empty. write_file puts the produced and
// released files under it.
std::string g_work_dir;
// A cap in megabytes. server_main turns it into one byte limit through rpc::body_limit_for_put_cap
// and uses that limit for both fields of rpc::Limits.
uint64_t g_max_put_mb = 64;

// ---- handlers ----------------------------------------------------------------------------------

wire::Codec to_wire(RequestCodec c) { return c == RequestCodec::Json ? wire::Codec::Json : wire::Codec::Proto; }

// A decode error keeps Internal when its code is Internal; every other code becomes
// InvalidArgument. The decoder's message is passed on unchanged.
rpc::RpcError to_rpc(const wire::RequestDecodeError& e) {
  return {e.code == wire::RequestDecodeError::Code::Internal ? rpc::ConnectCode::Internal
                                                             : rpc::ConnectCode::InvalidArgument,
          e.message};
}

// Each response is written in the codec the request came in. Callers pass the message's own proto
// and JSON encoders, and only the one matching the codec is called.
template <class Msg, class Proto, class Json>
std::string encode(RequestCodec codec, const Msg& m, Proto proto, Json json) {
  return codec == RequestCodec::Json ? json(m) : proto(m);
}

// The fixed ceiling that Health reports. Fields not set here keep whatever wire::Resources gives
// them by default.
wire::Resources ceiling() {
  wire::Resources r;
  r.cpu_milli = 4000;
  r.memory_bytes = 1073741824;
  r.ephemeral_storage_bytes = 268435456;
  return r;
}

class HealthHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string raw, RequestCodec codec) override {
    // The raw body is handed to the decoder as a shared, immutable buffer, and the decoded
    // request's view fields are read from it afterwards. Every handler that decodes does the same.
    auto body = std::make_shared<const std::string>(std::move(raw));
    auto req = wire::decode_health_request(body, to_wire(codec));
    // The request is decoded only so that a malformed body is rejected; nothing in it shapes the
    // fixed answer.
    if (!req.ok()) co_return unexpected(to_rpc(req.error()));
    wire::HealthResponse res;
    res.version = "0.0.1-beta.0";
    res.backend = "none";
    res.resource_ceiling = ceiling();
    co_return encode(codec, res, wire::encode_health_response, wire::health_response_to_json);
  }
};

class PutBytesHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string raw, RequestCodec codec) override {
    auto body = std::make_shared<const std::string>(std::move(raw));
    auto req = wire::decode_put_bytes_request(body, to_wire(codec));
    if (!req.ok()) co_return unexpected(to_rpc(req.error()));
    wire::PutBytesResponse res;
    // The path is copied out of the request view into an owned string before the response is
    // encoded.
    res.target_path = std::string(req->view.target_path);
    // Nothing is written anywhere: bytes_written is just the length of the decoded data field.
    res.bytes_written = req->view.data.size();
    co_return encode(codec, res, wire::encode_put_bytes_response, wire::put_bytes_response_to_json);
  }
};

class GetBytesHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string raw, RequestCodec codec) override {
    auto body = std::make_shared<const std::string>(std::move(raw));
    auto req = wire::decode_get_bytes_request(body, to_wire(codec));
    if (!req.ok()) co_return unexpected(to_rpc(req.error()));
    wire::GetBytesResponse res;
    res.source_path = std::string(req->view.source_path);
    // max_bytes is capped at 64 << 20 (67108864) bytes of 'a'. A request for 10 gives
    // "aaaaaaaaaa", a request for 0 gives empty data, and a request for 2^40 gets only the cap.
    res.data.assign(std::min<uint64_t>(req->view.max_bytes, 64 << 20), 'a');
    // bytes_read reports the size after the cap, not the size requested.
    res.bytes_read = res.data.size();
    co_return encode(codec, res, wire::encode_get_bytes_response, wire::get_bytes_response_to_json);
  }
};

class FetchFileHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string raw, RequestCodec codec) override {
    auto body = std::make_shared<const std::string>(std::move(raw));
    auto req = wire::decode_fetch_file_request(body, to_wire(codec));
    if (!req.ok()) co_return unexpected(to_rpc(req.error()));
    std::string uri(req->view.uri);
    // rfind at position 0 is a prefix test. For "sleep:250" the handler waits 250 ms. atoi gives 0
    // for "sleep:" or "sleep:x", so the timer expires at once.
    if (uri.rfind("sleep:", 0) == 0) {
      // The timer runs on the coroutine's own executor, so the call stays pending without blocking
      // a runtime thread while the client's deadline runs out.
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(std::atoi(uri.c_str() + 6)));
      co_await t.async_wait(asio::use_awaitable);
    }
    wire::FetchFileResponse res;
    // The only thing echoed back is target_path; the response carries no file data.
    res.target_path = std::string(req->view.target_path);
    co_return encode(codec, res, wire::encode_fetch_file_response, wire::fetch_file_response_to_json);
  }
};

class FetchDirHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string, RequestCodec) override {
    // The body is never decoded, so every FetchDir call fails with this Internal error, whatever
    // the request holds.
    co_return unexpected(rpc::RpcError{rpc::ConnectCode::Internal, "fetch dir: not in the test server \"%\xc3\xa9\""});
  }
};

// The text goes to name.tmp and is then renamed over name, so a test polling the file sees the old
// content or the whole new text, never a partial write. If fopen fails, the update is silently
// skipped.
void write_file(const std::string& name, const std::string& text) {
  std::string path = g_work_dir + "/" + name;
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

using Item = rpc::ChannelMessageStream::Item;

// Each stream item is one ExecuteResponse holding a single event, encoded in the request's codec.
std::string encode_event(RequestCodec codec, wire::ExecuteEvent event) {
  wire::ExecuteResponse m;
  m.event = std::move(event);
  return encode(codec, m, wire::encode_execute_response, wire::execute_response_to_json);
}

class ExecuteHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::StreamResult> call_streaming(rpc::CallContext, std::string raw, RequestCodec codec) override {
    auto body = std::make_shared<const std::string>(std::move(raw));
    auto req = wire::decode_execute_request(body, to_wire(codec));
    if (!req.ok()) co_return unexpected(to_rpc(req.error()));
    // The input is copied into a std::string so opt can hand a NUL-terminated pointer to atol.
    const std::string input(req->view.input);
    // opt takes the first "key=" found anywhere in the input and reads the number after it; a
    // missing key gives the default. For "count=2 size=12", count is 2, size is 12 and delay_ms
    // stays 0.
    auto opt = [&](const char* key, long dflt) {
      std::string k = std::string(key) + "=";
      size_t p = input.find(k);
      return p == std::string::npos ? dflt : std::atol(input.c_str() + p + k.size());
    };
    // This check runs before any channel exists, so refuse=1 fails the call outright rather than
    // ending a stream.
    if (opt("refuse", 0) != 0) co_return unexpected(rpc::invalid_argument("input is not valid utf-8"));
    // error_after defaults to -1, which no loop index can equal, so no failure is injected unless
    // it is asked for.
    long count = opt("count", 3), size = opt("size", 5), delay = opt("delay_ms", 0), error_after = opt("error_after", -1);

    // With a capacity of 16, blocking_send stalls once 16 items are waiting unread. That stall is
    // the backpressure a slow client puts on the producer.
    auto [tx, rx] = runtime::make_channel<Item>(16);
    wire::SessionInfo info;
    info.version = "0.0.1-beta.0";
    info.backend = "none";
    info.resources = wire::Resources{};
    info.resources->cpu_milli = 4000;
    // The session info is sent from the coroutine before the producer is posted, so it is always
    // the first item. The channel is empty at this point, so the send does not wait.
    co_await tx.send(Item(encode_event(codec, std::move(info))));
    // blocking_send and sleep_for block their thread, so they run on the blocking pool and not on
    // the runtime. The task owns tx, and the sender lives as long as the producer does.
    runtime::BlockingPool::global().post([tx = std::move(tx), codec, count, size, delay, error_after]() mutable {
      std::string chunk;
      while (static_cast<long>(chunk.size()) < size) chunk += "chunk";
      chunk.resize(static_cast<size_t>(size));
      bool open = true;
      long sent = 0;
      // open holds the result of the last send. The loop stops as soon as a send returns false.
      for (long i = 0; i < count && open; ++i) {
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // The error takes the place of output event i; error_after=0 gives the session info and
        // then the error. Resetting tx drops the sender, so the stream ends after the error, and
        // break skips the termination event.
        if (i == error_after) {
          open = tx.blocking_send(Item(unexpected(rpc::internal_error("spawn: fake failure"))));
          tx.reset();
          break;
        }
        open = tx.blocking_send(Item(encode_event(codec, wire::StdoutChunk{chunk})));
        // The count advances only on a send that succeeded, and the file is rewritten after each
        // one. A test reading it sees how many events were queued before the producer blocked.
        if (open) write_file("produced", std::to_string(++sent));
      }
      // A termination event is sent only when no failure was requested and the last send went
      // through.
      if (open && error_after < 0) {
        wire::Termination t;
        t.runtime_ms = 1;
        open = tx.blocking_send(Item(encode_event(codec, std::move(t))));
      }
      // The last step of the producer. The file holds "ended" if the last send succeeded and
      // "released" otherwise.
      write_file("released", open ? "ended" : "released");
    });
    // The coroutine returns as soon as the stream is built, while the producer keeps feeding rx on
    // its pool thread.
    co_return std::unique_ptr<rpc::MessageStream>(std::make_unique<rpc::ChannelMessageStream>(std::move(rx)));
  }
};

asio::awaitable<int> server_main(asio::io_context&) {
  rpc::RouteTable routes;
  // Each route is keyed "sandbox.v2.Sandbox/<method>". The third MethodRoute field is 0 for unary
  // routes and 1 for streaming ones.
  auto add = [&](const char* method, rpc::RouteKind kind, std::shared_ptr<rpc::MethodHandler> h) {
    routes.emplace(std::string("sandbox.v2.Sandbox/") + method,
                   rpc::MethodRoute{kind, std::move(h), static_cast<uint8_t>(kind == rpc::RouteKind::Unary ? 0 : 1)});
  };
  add("Execute", rpc::RouteKind::ServerStreaming, std::make_shared<ExecuteHandler>());
  add("FetchFile", rpc::RouteKind::Unary, std::make_shared<FetchFileHandler>());
  add("FetchDir", rpc::RouteKind::Unary, std::make_shared<FetchDirHandler>());
  add("PutBytes", rpc::RouteKind::Unary, std::make_shared<PutBytesHandler>());
  add("GetBytes", rpc::RouteKind::Unary, std::make_shared<GetBytesHandler>());
  add("Health", rpc::RouteKind::Unary, std::make_shared<HealthHandler>());

  uint64_t limit = rpc::body_limit_for_put_cap(g_max_put_mb);
  // Splitting at the last colon lets IPv6 work. "[::1]:8080" splits into "[::1]" and "8080", and
  // the brackets are then stripped to "::1".
  size_t colon = g_addr.rfind(':');
  std::string host = g_addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // An address with no colon, or a host that is not a literal IP, is reported on stderr and ends
  // the server with status 2.
  if (ec || colon == std::string::npos) {
    std::fprintf(stderr, "bad --addr %s\n", g_addr.c_str());
    co_return 2;
  }
  // The port is read with atoi and cast to 16 bits, so a port that is not a number becomes 0.
  asio::ip::tcp::endpoint ep(ip, static_cast<uint16_t>(std::atoi(g_addr.c_str() + colon + 1)));
  std::fprintf(stdout, "rpc test server listening addr=%s\n", g_addr.c_str());
  // The listening line is flushed so that a parent reading stdout sees it at once, even with
  // stdout on a pipe.
  std::fflush(stdout);
  // serve returns only with an error, so reaching the next line always means failure and exit
  // status 1.
  std::error_code err = co_await rpc::serve(ep, std::move(routes), rpc::Limits{limit, limit});
  std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* v = std::getenv("SANDBOX_ADDR")) g_addr = v;
  if (const char* v = std::getenv("SANDBOX_WORK_DIR")) g_work_dir = v;
  if (const char* v = std::getenv("SANDBOX_MAX_PUT_BYTES_MB")) g_max_put_mb = std::strtoull(v, nullptr, 10);
  // Flags are read as key/value pairs. Unknown keys are skipped together with their value, and a
  // last flag with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--addr") g_addr = argv[i + 1];
    else if (k == "--work-dir") g_work_dir = argv[i + 1];
    else if (k == "--max-put-bytes-mb") g_max_put_mb = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (g_work_dir.empty()) {
    std::fprintf(stderr, "--work-dir is required\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored just above, a write to a peer that has gone fails with an error instead
  // of ending the process. main returns whatever run_on_runtime returns.
  return runtime::run_on_runtime(4, server_main);
}
