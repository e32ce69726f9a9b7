#pragma once
// The loopback allow-list CONNECT proxy of one execution.
//
// start_proxy listens on 127.0.0.1 at a port the system picks and serves HTTP/1.1 CONNECT only:
// an allowed target is resolved, connected and tunnelled byte for byte; anything else gets a fixed
// reply or a closed connection. It runs on plain threads outside the async runtime: one accept
// thread, one thread per client connection, two pump threads per tunnel, all detached. A failing
// connection ends only itself. Log events go to the target "sandbox_core::proxy".

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/proxy/allow_list.h"
#include "core/proxy/dns_cache.h"
#include "core/proxy/socket.h"
#include "util/error.h"
#include "util/result.h"

namespace sandbox::proxy {

inline constexpr std::chrono::seconds PROXY_SOCKET_TIMEOUT{30};
inline constexpr std::chrono::seconds UPSTREAM_CONNECT_TIMEOUT{15};
inline constexpr size_t PUMP_BUFFER_SIZE = 32768;  // the copy buffer where splice is unavailable
inline constexpr size_t PUMP_PIPE_SIZE = 524288;    // the pipe each tunnel direction splices through
inline constexpr std::chrono::milliseconds SHUTDOWN_WAKE_TIMEOUT{50};

inline constexpr std::string_view REPLY_405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view REPLY_502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view REPLY_200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
// The 403 reply for a target host as the request wrote it.
std::string forbidden_reply(std::string_view host);

// What a proxy runs with besides its list. The defaults are the production ones; tests swap in a
// resolver, a clock, a cache of their own and shorter timeouts.
struct ProxyOptions {
  DnsCache* cache = &process_dns_cache();
  Resolver resolver = system_resolve;
  Clock clock = [] { return MonotonicClock::now(); };
  std::chrono::milliseconds client_timeout = PROXY_SOCKET_TIMEOUT;
  std::chrono::milliseconds upstream_connect_timeout = UPSTREAM_CONNECT_TIMEOUT;
};

// A running proxy. Dropping it (or shutdown()) stops accepting new connections; connections and
// tunnels already open run on until they end by themselves. Move-only.
class ProxyHandle {
 public:
  ProxyHandle(SocketAddr local_addr, std::shared_ptr<std::atomic<bool>> stop, std::thread accept_thread);
  ProxyHandle(ProxyHandle&& o) noexcept;
  ProxyHandle& operator=(ProxyHandle&& o) noexcept;
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;
  ~ProxyHandle() { shutdown(); }

  // 127.0.0.1 and the port the system gave.
  const SocketAddr& local_addr() const { return local_addr_; }
  // "127.0.0.1:PORT", for the proxy variables ("http://{}").
  std::string local_addr_text() const { return local_addr_.to_string(); }

  // Sets the stop flag, wakes the blocked accept with a connect of at most 50 ms and detaches the
  // accept thread without waiting for it. Idempotent.
  void shutdown();

 private:
  SocketAddr local_addr_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> accept_thread_;
};

// Starts a proxy for `list`. Errors: binding the listener, reading its address, starting the thread.
Result<ProxyHandle, Error> start_proxy(AllowList list);
Result<ProxyHandle, Error> start_proxy(AllowList list, ProxyOptions options);

}  // namespace sandbox::proxy
