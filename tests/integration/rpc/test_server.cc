// A stand-in server for the RPC layer's integration tests: the real route keys of
// sandbox.v2.Sandbox over the real listener and protocol layer, with fake handlers.
//
//   rpc_test_server --addr 127.0.0.1:PORT --work-dir DIR [--max-put-bytes-mb N]
//
// Health answers a fixed HealthResponse. PutBytes answers with the size of its payload.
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

#include <rapidjson/document.h>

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

namespace {

using namespace sandbox;
using rpc::RequestCodec;

std::string g_addr = "127.0.0.1:50051";
std::string g_work_dir;
uint64_t g_max_put_mb = 64;

// ---- tiny protobuf writer and reader ---------------------------------------------------------

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void put_bytes(std::string& out, uint32_t field, std::string_view v) {
  put_varint(out, (field << 3) | 2);
  put_varint(out, v.size());
  out.append(v);
}
void put_uint(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  put_varint(out, field << 3);
  put_varint(out, v);
}

bool get_varint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Finds length-delimited or varint fields by number; false on malformed input.
struct ProtoFields {
  std::string_view bytes[8];
  uint64_t ints[8] = {};
};
bool parse_proto(std::string_view in, ProtoFields& f) {
  while (!in.empty()) {
    uint64_t tag;
    if (!get_varint(in, tag)) return false;
    uint64_t field = tag >> 3, wt = tag & 7;
    if (field == 0) return false;
    if (wt == 0) {
      uint64_t v;
      if (!get_varint(in, v)) return false;
      if (field < 8) f.ints[field] = v;
    } else if (wt == 2) {
      uint64_t n;
      if (!get_varint(in, n) || n > in.size()) return false;
      if (field < 8) f.bytes[field] = in.substr(0, n);
      in.remove_prefix(n);
    } else if (wt == 1) {
      if (in.size() < 8) return false;
      in.remove_prefix(8);
    } else if (wt == 5) {
      if (in.size() < 4) return false;
      in.remove_prefix(4);
    } else {
      return false;
    }
  }
  return true;
}

std::string base64_encode(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string json_str(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Reads the named fields of a request in either codec: texts (for JSON bytes fields, decoded
// base64) and unsigned numbers.
struct Request {
  std::string b[8];
  uint64_t n[8] = {};
};
sandbox::Result<Request, rpc::RpcError> read_request(std::string_view body, RequestCodec codec,
                                                 std::initializer_list<std::pair<int, const char*>> bytes_fields,
                                                 std::initializer_list<std::pair<int, const char*>> text_fields,
                                                 std::initializer_list<std::pair<int, const char*>> num_fields) {
  Request r;
  if (codec == RequestCodec::Proto) {
    ProtoFields f;
    if (!parse_proto(body, f)) return unexpected(rpc::invalid_argument("failed to decode proto request: malformed"));
    for (auto [i, _] : bytes_fields) r.b[i] = std::string(f.bytes[i]);
    for (auto [i, _] : text_fields) r.b[i] = std::string(f.bytes[i]);
    for (auto [i, _] : num_fields) r.n[i] = f.ints[i];
    return r;
  }
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  if (d.HasParseError() || !d.IsObject()) {
    return unexpected(rpc::invalid_argument("failed to decode JSON request: not an object"));
  }
  for (auto [i, name] : bytes_fields) {
    if (d.HasMember(name) && d[name].IsString()) r.b[i] = base64_decode(d[name].GetString());
  }
  for (auto [i, name] : text_fields) {
    if (d.HasMember(name) && d[name].IsString()) r.b[i] = d[name].GetString();
  }
  for (auto [i, name] : num_fields) {
    if (!d.HasMember(name)) continue;
    if (d[name].IsUint64()) r.n[i] = d[name].GetUint64();
    if (d[name].IsString()) r.n[i] = std::strtoull(d[name].GetString(), nullptr, 10);
  }
  return r;
}

// ---- handlers ----------------------------------------------------------------------------------

class HealthHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string body, RequestCodec codec) override {
    if (codec == RequestCodec::Proto) {
      ProtoFields f;
      if (!parse_proto(body, f)) co_return unexpected(rpc::invalid_argument("failed to decode proto request: malformed"));
      std::string res, out;
      put_uint(res, 1, 4000);
      put_uint(res, 2, 1073741824);
      put_uint(res, 4, 268435456);
      put_bytes(out, 1, "0.0.1-beta.0");
      put_bytes(out, 2, "none");
      put_bytes(out, 3, res);
      co_return out;
    }
    rapidjson::Document d;
    d.Parse(body.data(), body.size());
    if (d.HasParseError()) co_return unexpected(rpc::invalid_argument("failed to decode JSON request: malformed"));
    co_return std::string(
        R"({"version":"0.0.1-beta.0","backend":"none","resourceCeiling":{"cpuMilli":4000,)"
        R"("memoryBytes":"1073741824","ephemeralStorageBytes":"268435456"}})");
  }
};

class PutBytesHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string body, RequestCodec codec) override {
    auto r = read_request(body, codec, {{2, "data"}}, {{1, "targetPath"}}, {});
    if (!r.ok()) co_return unexpected(r.error());
    const std::string& path = r->b[1];
    uint64_t n = r->b[2].size();
    if (codec == RequestCodec::Proto) {
      std::string out;
      if (!path.empty()) put_bytes(out, 1, path);
      put_uint(out, 2, n);
      co_return out;
    }
    co_return "{\"targetPath\":" + json_str(path) + ",\"bytesWritten\":\"" + std::to_string(n) + "\"}";
  }
};

class GetBytesHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string body, RequestCodec codec) override {
    auto r = read_request(body, codec, {}, {{1, "sourcePath"}}, {{2, "maxBytes"}});
    if (!r.ok()) co_return unexpected(r.error());
    std::string data(std::min<uint64_t>(r->n[2], 64 << 20), 'a');
    if (codec == RequestCodec::Proto) {
      std::string out;
      put_bytes(out, 1, r->b[1]);
      put_bytes(out, 2, data);
      put_uint(out, 3, data.size());
      co_return out;
    }
    co_return "{\"sourcePath\":" + json_str(r->b[1]) + ",\"data\":\"" + base64_encode(data) + "\",\"bytesRead\":\"" +
        std::to_string(data.size()) + "\"}";
  }
};

class FetchFileHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string body, RequestCodec codec) override {
    auto r = read_request(body, codec, {}, {{1, "uri"}, {2, "targetPath"}}, {});
    if (!r.ok()) co_return unexpected(r.error());
    const std::string& uri = r->b[1];
    if (uri.rfind("sleep:", 0) == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(std::atoi(uri.c_str() + 6)));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (codec == RequestCodec::Proto) {
      std::string out;
      put_bytes(out, 1, r->b[2]);
      co_return out;
    }
    co_return "{\"targetPath\":" + json_str(r->b[2]) + "}";
  }
};

class FetchDirHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::UnaryResult> call(rpc::CallContext, std::string, RequestCodec) override {
    co_return unexpected(rpc::RpcError{rpc::ConnectCode::Internal, "fetch dir: not in the test server \"%\xc3\xa9\""});
  }
};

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

std::string encode_event(RequestCodec codec, int kind, std::string_view payload) {
  // kind 1: session info; 2: stdout chunk; 4: termination.
  std::string out;
  if (codec == RequestCodec::Proto) {
    if (kind == 1) {
      std::string si, res;
      put_uint(res, 1, 4000);
      put_bytes(si, 1, "0.0.1-beta.0");
      put_bytes(si, 2, "none");
      put_bytes(si, 3, res);
      put_bytes(out, 1, si);
    } else if (kind == 2) {
      put_bytes(out, 2, payload);
    } else {
      std::string t;
      put_uint(t, 3, 1);
      put_bytes(out, 4, t);
    }
    return out;
  }
  if (kind == 1) return R"({"sessionInfo":{"version":"0.0.1-beta.0","backend":"none","resources":{"cpuMilli":4000}}})";
  if (kind == 2) return "{\"stdout\":\"" + base64_encode(payload) + "\"}";
  return R"({"termination":{"runtimeMs":"1"}})";
}

class ExecuteHandler final : public rpc::MethodHandler {
 public:
  asio::awaitable<rpc::StreamResult> call_streaming(rpc::CallContext, std::string body, RequestCodec codec) override {
    auto r = read_request(body, codec, {{1, "input"}}, {}, {});
    if (!r.ok()) co_return unexpected(r.error());
    const std::string& input = r->b[1];
    auto opt = [&](const char* key, long dflt) {
      std::string k = std::string(key) + "=";
      size_t p = input.find(k);
      return p == std::string::npos ? dflt : std::atol(input.c_str() + p + k.size());
    };
    if (opt("refuse", 0) != 0) co_return unexpected(rpc::invalid_argument("input is not valid utf-8"));
    long count = opt("count", 3), size = opt("size", 5), delay = opt("delay_ms", 0), error_after = opt("error_after", -1);

    auto [tx, rx] = runtime::make_channel<Item>(16);
    Item first(encode_event(codec, 1, {}));
    co_await tx.send(std::move(first));
    runtime::BlockingPool::global().post([tx = std::move(tx), codec, count, size, delay, error_after]() mutable {
      std::string chunk;
      while (static_cast<long>(chunk.size()) < size) chunk += "chunk";
      chunk.resize(static_cast<size_t>(size));
      bool open = true;
      long sent = 0;
      for (long i = 0; i < count && open; ++i) {
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (i == error_after) {
          open = tx.blocking_send(Item(unexpected(rpc::internal_error("spawn: fake failure"))));
          tx.reset();
          break;
        }
        open = tx.blocking_send(Item(encode_event(codec, 2, chunk)));
        if (open) write_file("produced", std::to_string(++sent));
      }
      if (open && error_after < 0) open = tx.blocking_send(Item(encode_event(codec, 4, {})));
      write_file("released", open ? "ended" : "released");
    });
    co_return std::unique_ptr<rpc::MessageStream>(std::make_unique<rpc::ChannelMessageStream>(std::move(rx)));
  }
};

asio::awaitable<int> server_main(asio::io_context&) {
  rpc::RouteTable routes;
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
  size_t colon = g_addr.rfind(':');
  std::string host = g_addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec || colon == std::string::npos) {
    std::fprintf(stderr, "bad --addr %s\n", g_addr.c_str());
    co_return 2;
  }
  asio::ip::tcp::endpoint ep(ip, static_cast<uint16_t>(std::atoi(g_addr.c_str() + colon + 1)));
  std::fprintf(stdout, "rpc test server listening addr=%s\n", g_addr.c_str());
  std::fflush(stdout);
  std::error_code err = co_await rpc::serve(ep, std::move(routes), rpc::Limits{limit, limit});
  std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* v = std::getenv("SANDBOX_ADDR")) g_addr = v;
  if (const char* v = std::getenv("SANDBOX_WORK_DIR")) g_work_dir = v;
  if (const char* v = std::getenv("SANDBOX_MAX_PUT_BYTES_MB")) g_max_put_mb = std::strtoull(v, nullptr, 10);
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
  return runtime::run_on_runtime(4, server_main);
}
