#pragma once
// The two HTTP transports behind serve(): each takes an accepted socket (whose executor is the
// connection's strand) and the bytes already read from it while the protocol was being detected.

#include <memory>
#include <string>

#include "rpc/call.h"
#include "runtime/asio.h"

namespace sandbox::rpc {

inline constexpr size_t kMaxHeaderListBytes = 64 * 1024;

// `io` is where handlers run; the socket's own executor is the connection's strand.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Router> router, asio::any_io_executor io);
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Router> router, asio::any_io_executor io);

// A wake-up for one coroutine on a strand: notify() may be called from any thread.
class StrandEvent {
 public:
  explicit StrandEvent(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}
  // Call on the strand.
  void set() {
    flag_ = true;
    timer_.cancel();
  }
  // Waits on the strand until set() ran since the last wait.
  asio::awaitable<void> wait() {
    while (!flag_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    flag_ = false;
  }
  asio::any_io_executor strand() const { return strand_; }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  bool flag_ = false;
};

}  // namespace sandbox::rpc
