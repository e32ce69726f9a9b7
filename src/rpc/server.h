#pragma once
// The listener and accept loop of the RPC server.
//
//   auto listener = rpc::bind_listener(executor, endpoint);   // the OS error on failure
//   co_await rpc::serve(std::move(*listener), router);         // never returns
//
// Each accepted connection runs on a task of its own (on its own strand): it reads the first bytes
// and serves cleartext HTTP/2 when they are the HTTP/2 preface, HTTP/1.1 (keep-alive) otherwise.
// A failing connection ends only its own task.

#include <memory>
#include <system_error>

#include "rpc/call.h"
#include "rpc/handler.h"
#include "runtime/asio.h"
#include "util/result.h"

namespace sandbox::rpc {

// Socket of the endpoint's family, SO_REUSEADDR, bound, listening with a backlog of 128,
// non-blocking and close-on-exec. Fails with the operating system's error, no context added.
Result<asio::ip::tcp::acceptor, std::error_code> bind_listener(asio::any_io_executor executor,
                                                                const asio::ip::tcp::endpoint& endpoint);

// Accepts for ever. Refused, reset or aborted connections: accept again at once; any other
// failure (too many open files, ...): wait one second first. Nothing is logged.
asio::awaitable<void> serve(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

// bind_listener, then serve; returns only the binding error.
asio::awaitable<std::error_code> serve(asio::ip::tcp::endpoint endpoint, RouteTable routes, Limits limits);

// The request-size limit for a PutBytes cap of `max_put_bytes_mb` MiB: 4 MiB more than the cap,
// saturating at UINT64_MAX, which also stands for "no limit" when the cap is 0.
uint64_t body_limit_for_put_cap(uint64_t max_put_bytes_mb);

}  // namespace sandbox::rpc
