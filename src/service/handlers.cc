#include "service/handlers.h"

#include <fmt/format.h>

#include "service/execute.h"
#include "service/fetch.h"
#include "service/file_methods.h"
#include "wire/encode.h"
#include "wire/json.h"
#include "wire/request.h"

namespace sandbox::service {
namespace {

using rpc::RequestCodec;
using rpc::RpcError;
using rpc::UnaryResult;

wire::Codec to_wire(RequestCodec codec) {
  return codec == RequestCodec::Json ? wire::Codec::Json : wire::Codec::Proto;
}

RpcError to_rpc(const wire::RequestDecodeError& e) {
  return {e.code == wire::RequestDecodeError::Code::Internal ? rpc::ConnectCode::Internal
                                                             : rpc::ConnectCode::InvalidArgument,
          e.message};
}

wire::Body share(std::string body) { return std::make_shared<const std::string>(std::move(body)); }

// The response rule: exact-size protobuf, or compact JSON (whose writer cannot fail on these
// messages: they hold only texts, numbers and bytes).
std::string encode(const wire::HealthResponse& m, RequestCodec c) {
  return c == RequestCodec::Json ? wire::health_response_to_json(m) : wire::encode_health_response(m);
}
std::string encode(const wire::PutBytesResponse& m, RequestCodec c) {
  return c == RequestCodec::Json ? wire::put_bytes_response_to_json(m) : wire::encode_put_bytes_response(m);
}
std::string encode(const wire::GetBytesResponse& m, RequestCodec c) {
  return c == RequestCodec::Json ? wire::get_bytes_response_to_json(m) : wire::encode_get_bytes_response(m);
}
std::string encode(const wire::FetchFileResponse& m, RequestCodec c) {
  return c == RequestCodec::Json ? wire::fetch_file_response_to_json(m) : wire::encode_fetch_file_response(m);
}
std::string encode(const wire::FetchDirResponse& m, RequestCodec c) {
  return c == RequestCodec::Json ? wire::fetch_dir_response_to_json(m) : wire::encode_fetch_dir_response(m);
}

// One unary method: Decode turns the body into a DecodedRequest, Body runs the method on the view
// and gives Result<response message, RpcError>.
template <class Decode, class Body>
class UnaryHandler final : public rpc::MethodHandler {
 public:
  UnaryHandler(std::shared_ptr<const SandboxService> service, Decode decode, Body body)
      : service_(std::move(service)), decode_(decode), body_(body) {}

  asio::awaitable<UnaryResult> call(rpc::CallContext, std::string body, RequestCodec codec) override {
    std::shared_ptr<const SandboxService> service = service_;  // the call keeps the service alive
    auto decoded = decode_(share(std::move(body)), to_wire(codec));
    if (!decoded) co_return unexpected(to_rpc(decoded.error()));
    auto result = co_await body_(*service, decoded->view);
    if (!result) co_return unexpected(std::move(result).error());
    co_return encode(*result, codec);
  }

 private:
  std::shared_ptr<const SandboxService> service_;
  Decode decode_;
  Body body_;
};

template <class Decode, class Body>
std::shared_ptr<rpc::MethodHandler> unary(std::shared_ptr<const SandboxService> service, Decode decode, Body body) {
  return std::make_shared<UnaryHandler<Decode, Body>>(std::move(service), decode, body);
}

class ExecuteHandler final : public rpc::MethodHandler {
 public:
  explicit ExecuteHandler(std::shared_ptr<const SandboxService> service) : service_(std::move(service)) {}

  asio::awaitable<rpc::StreamResult> call_streaming(rpc::CallContext ctx, std::string body,
                                                    RequestCodec codec) override {
    std::shared_ptr<const SandboxService> service = service_;
    auto decoded = wire::decode_execute_request(share(std::move(body)), to_wire(codec));
    if (!decoded) co_return unexpected(to_rpc(decoded.error()));
    auto stream = co_await execute(std::move(service), ctx, std::move(*decoded));
    if (!stream) co_return unexpected(std::move(stream).error());
    co_return encode_execute_event(std::move(*stream), codec);
  }

 private:
  std::shared_ptr<const SandboxService> service_;
};

template <class T>
using BodyResult = asio::awaitable<Result<T, RpcError>>;

BodyResult<wire::FetchFileResponse> fetch_file_body(const SandboxService& s, const wire::FetchFileRequestView& v) {
  auto r = co_await fetch_file(s.config, v.uri, v.target_path, v.mode, v.overwrite);
  if (!r) co_return unexpected(std::move(r).error());
  wire::FetchFileResponse m;
  m.target_path = std::move(r->target_path);
  m.bytes_written = r->bytes_written;
  m.sha256 = std::move(r->sha256);
  co_return m;
}

BodyResult<wire::FetchDirResponse> fetch_dir_body(const SandboxService& s, const wire::FetchDirRequestView& v) {
  auto r = co_await fetch_dir(s.config, v.uri, v.target_path);
  if (!r) co_return unexpected(std::move(r).error());
  wire::FetchDirResponse m;
  m.target_path = std::move(r->target_path);
  m.file_count = r->file_count;
  m.bytes_written = r->bytes_written;
  co_return m;
}

BodyResult<wire::PutBytesResponse> put_bytes_body(const SandboxService& s, const wire::PutBytesRequestView& v) {
  auto r = co_await put_bytes(s.config, v.target_path, v.data, v.mode, v.overwrite);
  if (!r) co_return unexpected(std::move(r).error());
  wire::PutBytesResponse m;
  m.target_path = std::move(r->target_path);
  m.bytes_written = r->bytes_written;
  m.sha256 = std::move(r->sha256);
  co_return m;
}

BodyResult<wire::GetBytesResponse> get_bytes_body(const SandboxService& s, const wire::GetBytesRequestView& v) {
  auto r = co_await get_bytes(s.config, v.source_path, v.max_bytes);
  if (!r) co_return unexpected(std::move(r).error());
  wire::GetBytesResponse m;
  m.source_path = std::move(r->source_path);
  m.data = std::move(r->data);
  m.bytes_read = r->bytes_read;
  m.sha256 = std::move(r->sha256);
  co_return m;
}

BodyResult<wire::HealthResponse> health_body(const SandboxService& s, const wire::HealthRequestView&) {
  co_return health(s);
}

}  // namespace

wire::HealthResponse health(const SandboxService& service) {
  wire::HealthResponse m;
  m.version = std::string(SERVER_VERSION);
  m.backend = std::string(service.backend_name());
  const core::ResourceLimits& c = service.config.resource_ceiling;
  wire::Resources r;
  r.cpu_milli = c.cpu_milli;
  r.memory_bytes = c.memory_bytes;
  r.gpu = 0;
  r.ephemeral_storage_bytes = c.ephemeral_storage_bytes;
  m.resource_ceiling = std::move(r);
  return m;
}

rpc::RouteTable make_routes(std::shared_ptr<const SandboxService> service) {
  rpc::RouteTable routes;
  auto add = [&](const char* method, rpc::RouteKind kind, std::shared_ptr<rpc::MethodHandler> handler, uint8_t flag) {
    routes.emplace(fmt::format("{}/{}", "sandbox.v2.Sandbox", method), rpc::MethodRoute{kind, std::move(handler), flag});
  };
  add("Execute", rpc::RouteKind::ServerStreaming, std::make_shared<ExecuteHandler>(service), 1);
  add("FetchFile", rpc::RouteKind::Unary, unary(service, wire::decode_fetch_file_request, fetch_file_body), 0);
  add("FetchDir", rpc::RouteKind::Unary, unary(service, wire::decode_fetch_dir_request, fetch_dir_body), 0);
  add("PutBytes", rpc::RouteKind::Unary, unary(service, wire::decode_put_bytes_request, put_bytes_body), 0);
  add("GetBytes", rpc::RouteKind::Unary, unary(service, wire::decode_get_bytes_request, get_bytes_body), 0);
  add("Health", rpc::RouteKind::Unary, unary(service, wire::decode_health_request, health_body), 0);
  return routes;
}

}  // namespace sandbox::service
