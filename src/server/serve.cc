/*
 * Shares the service read-only among the route handlers, converts the parsed address to an asio
 * endpoint, and serves with one body limit used for both rpc::Limits entries.
 */
#include "server/serve.h"

#include <cstring>

#include "rpc/server.h"
#include "service/handlers.h"

namespace sandbox::server {

asio::awaitable<std::error_code> serve_routes(asio::io_context&, service::SandboxService service, SocketAddress addr,
                                              uint64_t max_put_bytes_mb) {
  rpc::RouteTable routes;
  {
    // Only the handlers hold the service from here on.
    auto shared = std::make_shared<const service::SandboxService>(std::move(service));
    routes = service::make_routes(std::move(shared));
  }
  uint64_t limit = rpc::body_limit_for_put_cap(max_put_bytes_mb);
  asio::ip::tcp::endpoint endpoint;
  // Copies the raw sockaddr bytes; resize then sets the IPv4 or IPv6 length.
  std::memcpy(endpoint.data(), &addr.storage, addr.length);
  endpoint.resize(addr.length);
  co_return co_await rpc::serve(endpoint, std::move(routes), rpc::Limits{limit, limit});
}

}  // namespace sandbox::server
