/*
 * Binds a TCP listener, accepts connections for ever, and starts one detached coroutine per
 * connection on a strand of its own. That coroutine reads the first bytes and hands the socket,
 * with those bytes, to the HTTP/2 transport when they are the HTTP/2 preface, or to the HTTP/1.1
 * transport otherwise. Every connection shares one const Router through a shared_ptr. A helper
 * also turns a PutBytes cap into a request-size limit.
 */
#include "rpc/server.h"

#include <fcntl.h>

#include <cstring>

#include "rpc/transport.h"

namespace sandbox::rpc {
namespace {

using asio::ip::tcp;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Added on top of the PutBytes cap by body_limit_for_put_cap.
constexpr uint64_t kBodyLimitSlack = 4 * 1024 * 1024;

// If F_GETFD fails, the descriptor is left unchanged and no error is reported.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

asio::awaitable<void> serve_connection(tcp::socket sock, std::shared_ptr<const Router> router,
                                       asio::any_io_executor io) {
  try {
    // Read until the bytes either stop matching the preface or hold all of it.
    std::string initial;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // A read error or EOF before the protocol is known drops the connection silently.
      if (ec) co_return;
      initial.append(buf, n);
      size_t k = std::min(initial.size(), kPreface.size());
      // Only the bytes received so far are compared. For example, "GET /" differs at its first
      // byte and goes to HTTP/1.1 at once.
      if (initial.compare(0, k, kPreface.substr(0, k)) != 0) {
        co_await serve_http1(std::move(sock), std::move(initial), std::move(router), io);
        co_return;
      }
      if (initial.size() >= kPreface.size()) {
        co_await serve_http2(std::move(sock), std::move(initial), std::move(router), io);
        co_return;
      }
    }
  } catch (const std::exception&) {
    // Only this connection ends.
  }
}

}  // namespace

Result<tcp::acceptor, std::error_code> bind_listener(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  auto fail = [](const boost::system::error_code& e) { return unexpected(std::error_code(e.value(), std::system_category())); };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  set_cloexec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(128, ec);
  if (ec) return fail(ec);
  acceptor.non_blocking(true, ec);
  if (ec) return fail(ec);
  return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
  auto io = acceptor.get_executor();
  asio::steady_timer pause(io);
  for (;;) {
    // The socket is created on the new strand, so the transports find the connection's strand as
    // the socket's executor.
    auto strand = asio::make_strand(io);
    tcp::socket sock(strand);
    boost::system::error_code ec;
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      pause.expires_after(std::chrono::seconds(1));
      // ec is overwritten here, and a timer error is ignored.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    set_cloexec(sock.native_handle());
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand, serve_connection(std::move(sock), router, io), asio::detached);
  }
}

asio::awaitable<std::error_code> serve(tcp::endpoint endpoint, RouteTable routes, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = bind_listener(ex, endpoint);
  if (!listener.ok()) co_return listener.error();
  auto router = std::make_shared<const Router>(std::move(routes), limits);
  co_await serve(std::move(*listener), std::move(router));
  co_return std::error_code();
}

uint64_t body_limit_for_put_cap(uint64_t max_put_bytes_mb) {
  // The 1<<44 bound stops the multiplication overflowing, since 2^44 MiB is 2^64 bytes.
  if (max_put_bytes_mb == 0 || max_put_bytes_mb >= (uint64_t{1} << 44)) return UINT64_MAX;
  uint64_t bytes = max_put_bytes_mb * 1048576;
  if (bytes > UINT64_MAX - kBodyLimitSlack) return UINT64_MAX;
  // For a 10 MiB cap: 10485760 + 4194304 = 14680064.
  return bytes + kBodyLimitSlack;
}

}  // namespace sandbox::rpc
