/*
 * Builds the route table of sandbox.v2.Sandbox. The unary methods share one UnaryHandler template
 * that pairs a decode function with a method body, while Execute has its own streaming handler.
 * Each call copies the shared service pointer into its frame and decodes the request body in the
 * call's codec. It maps decode failures to RpcErrors, runs the body, and returns the encoded
 * response or the error.
 */
#include "service/handlers.h"

#include <fmt/format.h>

#include "service/execute.h"
#include "service/file_rpc.h"
#include "wire/encode.h"
#include "wire/json.h"
#include "wire/request.h"

namespace sandbox::service {
namespace {

using rpc::RequestCodec;
using rpc::RpcError;
using rpc::UnaryResult;

wire::Codec to_wire(RequestCodec codec) {
  // Any codec other than Json is decoded as protobuf.
  return codec == RequestCodec::Json ? wire::Codec::Json : wire::Codec::Proto;
}

RpcError to_rpc(const wire::RequestDecodeError& e) {
  // Only decode errors tagged Internal stay internal; every other code becomes InvalidArgument,
  // and the decoder's message is kept.
  return {e.code == wire::RequestDecodeError::Code::Internal ? rpc::ConnectCode::Internal
                                                             : rpc::ConnectCode::InvalidArgument,
          e.message};
}

// The body is moved into shared, immutable storage before decoding, so the string is not copied.
wire::Body share(std::string body) { return std::make_shared<const std::string>(std::move(body)); }

// One unary method: Decode turns the body into a DecodedRequest, Body runs the method on the view
// and gives the response encoded in the call's codec, or the RpcError.
template <class Decode, class Body>
class UnaryHandler final : public rpc::MethodHandler {
 public:
  UnaryHandler(std::shared_ptr<const SandboxService> service, Decode decode, Body body)
      : service_(std::move(service)), decode_(decode), body_(body) {}

  // `decoded` lives in this frame across the await, so the view passed to body_ stays valid until
  // the method body finishes.
  asio::awaitable<UnaryResult> call(rpc::CallContext ctx, std::string body, RequestCodec codec) override {
    std::shared_ptr<const SandboxService> service = service_;  // the call keeps the service alive
    auto decoded = decode_(share(std::move(body)), to_wire(codec));
    if (!decoded) co_return unexpected(to_rpc(decoded.error()));
    co_return co_await body_(*service, ctx, decoded->view, codec);
  }

 private:
  std::shared_ptr<const SandboxService> service_;
  Decode decode_;
  Body body_;
};

template <class Decode, class Body>
std::shared_ptr<rpc::MethodHandler> unary(std::shared_ptr<const SandboxService> service, Decode decode, Body body) {
  // Decode and Body are deduced from the arguments, so each route gets its own handler type
  // holding copies of both.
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
    // The service pointer is moved into execute, and the resulting stream is turned into events
    // encoded in the call's codec.
    auto stream = co_await execute(std::move(service), ctx, std::move(*decoded));
    if (!stream) co_return unexpected(std::move(stream).error());
    co_return encode_execute_event(std::move(*stream), codec);
  }

 private:
  std::shared_ptr<const SandboxService> service_;
};

asio::awaitable<UnaryResult> health_body(const SandboxService& s, const rpc::CallContext&, const wire::HealthRequestView&,
                                         RequestCodec codec) {
  // The request view is unused; Health reads nothing from the request.
  wire::HealthResponse m = health(s);
  co_return codec == RequestCodec::Json ? wire::health_response_to_json(m) : wire::encode_health_response(m);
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
  // gpu is set to 0 here instead of being read from the ceiling.
  r.gpu = 0;
  r.ephemeral_storage_bytes = c.ephemeral_storage_bytes;
  m.resource_ceiling = std::move(r);
  return m;
}

rpc::RouteTable make_routes(std::shared_ptr<const SandboxService> service) {
  rpc::RouteTable routes;
  auto add = [&](const char* method, rpc::RouteKind kind, std::shared_ptr<rpc::MethodHandler> handler, uint8_t flag) {
    // Keys join the service name and the method with a slash, so "FetchFile" becomes
    // "sandbox.v2.Sandbox/FetchFile".
    routes.emplace(fmt::format("{}/{}", "sandbox.v2.Sandbox", method), rpc::MethodRoute{kind, std::move(handler), flag});
  };
  add("Execute", rpc::RouteKind::ServerStreaming, std::make_shared<ExecuteHandler>(service), 1);
  add("FetchFile", rpc::RouteKind::Unary, unary(service, wire::decode_fetch_file_request, fetch_file), 0);
  add("FetchDir", rpc::RouteKind::Unary, unary(service, wire::decode_fetch_dir_request, fetch_dir), 0);
  add("PutBytes", rpc::RouteKind::Unary, unary(service, wire::decode_put_bytes_request, put_bytes), 0);
  add("GetBytes", rpc::RouteKind::Unary, unary(service, wire::decode_get_bytes_request, get_bytes), 0);
  add("Health", rpc::RouteKind::Unary, unary(service, wire::decode_health_request, health_body), 0);
  return routes;
}

}  // namespace sandbox::service
