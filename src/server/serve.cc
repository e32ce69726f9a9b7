#include "server/serve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sandbox::server {
namespace {

using asio::ip::tcp;

// Answers every request with 404 until the RPC routes exist.
asio::awaitable<void> serve_connection(tcp::socket socket) {
  std::string buf;
  try {
    for (;;) {
      char chunk[4096];
      size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      buf.append(chunk, n);
      if (buf.starts_with("PRI * HTTP/2.0")) co_return;
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buf.size() > 65536) co_return;
        continue;
      }
      buf.erase(0, end + 4);
      static const std::string kReply = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(kReply), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<std::error_code> serve_routes(asio::io_context& ctx, service::SandboxService /*service*/,
                                              SocketAddress addr, uint64_t /*max_put_bytes_mb*/) {
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::error_code(errno, std::system_category());
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    co_return std::error_code(err, std::system_category());
  }
  tcp::acceptor acceptor(ctx, addr.family() == AF_INET ? tcp::v4() : tcp::v6(), fd);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != asio::error::connection_refused && ec != asio::error::connection_reset &&
          ec != asio::error::connection_aborted) {
        asio::steady_timer t(ctx, std::chrono::seconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      continue;
    }
    asio::co_spawn(ctx, serve_connection(std::move(socket)), asio::detached);
  }
}

}  // namespace sandbox::server
