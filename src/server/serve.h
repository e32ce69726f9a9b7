#pragma once
// Route registration, binding and serving. Returns only when binding fails.

#include <system_error>

#include "runtime/asio.h"
#include "server/options.h"
#include "service/service.h"

namespace sandbox::server {

asio::awaitable<std::error_code> serve_routes(asio::io_context& ctx, service::SandboxService service,
                                              SocketAddress addr, uint64_t max_put_bytes_mb);

}  // namespace sandbox::server
