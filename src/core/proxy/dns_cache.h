#pragma once
// Name resolution for the proxy: the process-wide cache of (host, port) -> address and the
// resolver behind it. The cache's mutex is held only for a lookup and for prune-and-insert, never
// while the resolver runs, so one slow name does not hold up other connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/proxy/socket.h"
#include "util/error.h"
#include "util/result.h"

namespace sandbox::proxy {

inline constexpr std::chrono::seconds DNS_CACHE_TTL{60};
inline constexpr size_t DNS_CACHE_CAPACITY = 1024;

using MonotonicClock = std::chrono::steady_clock;
using Clock = std::function<MonotonicClock::time_point()>;
// Resolves `host` as written for a TCP connection to `port`; addresses in the resolver's order.
using Resolver = std::function<Result<std::vector<SocketAddr>, Error>(const std::string& host, uint16_t port)>;

// The system's host-name lookup (getaddrinfo).
Result<std::vector<SocketAddr>, Error> system_resolve(const std::string& host, uint16_t port);

class DnsCache {
 public:
  // The address under (lowercased host, port) while its entry has not expired at `now`.
  std::optional<SocketAddr> lookup(const std::string& key_host, uint16_t port,
                                   MonotonicClock::time_point now) const;
  // Inserts (replacing) with expiry now + 60 s. At 1024 entries or more, expired entries go first;
  // when that is not enough, all of them go, so the cache never holds more than 1024.
  void insert(const std::string& key_host, uint16_t port, const SocketAddr& addr,
              MonotonicClock::time_point now);
  size_t size() const;
  void clear();

 private:
  struct Entry {
    SocketAddr addr;
    MonotonicClock::time_point expires;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, Entry> entries_;
};

// The one cache shared by every proxy of the process.
DnsCache& process_dns_cache();

// An IP literal is returned as it is, without the cache. A name is looked up under its lowercased
// form; on a miss the resolver gets the name as written and its first address is cached.
// Failures are not cached; an empty answer is "DNS returned no addresses".
Result<SocketAddr, Error> resolve_cached(std::string_view host, uint16_t port, DnsCache& cache,
                                         const Resolver& resolve, const Clock& now);
// The same with the process-wide cache, the system resolver and the monotonic clock.
Result<SocketAddr, Error> resolve_cached(std::string_view host, uint16_t port);

}  // namespace sandbox::proxy
