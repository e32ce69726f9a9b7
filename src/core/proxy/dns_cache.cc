/*
 * Resolves proxy target hosts with getaddrinfo and keeps the first answer for each (host, port)
 * for a minute in a mutex-guarded map. resolve_cached passes IP literals straight back, tries the
 * cache for a name, and calls the resolver only on a miss. The clock and resolver are passed in as
 * functions; the two-argument overload binds the system ones.
 */
#include "core/proxy/dns_cache.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/proxy/text.h"

namespace sandbox::proxy {

Result<std::vector<SocketAddr>, Error> system_resolve(const std::string& host, uint16_t port) {
  // getaddrinfo reads a C string, so an embedded NUL would shorten the name.
  if (host.find('\0') != std::string::npos) return unexpected(Error("nul byte found in provided data"));
  addrinfo hints{};
  // SOCK_STREAM keeps one entry per address rather than one per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return unexpected(Error::from_errno(errno));
    return unexpected(Error(fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // If every entry is skipped, the list comes back empty.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    SocketAddr a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<SocketAddr> DnsCache::lookup(const std::string& key_host, uint16_t port,
                                           MonotonicClock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({key_host, port});
  // Strict: an entry is a miss from its expiry instant on, but it stays stored until an insert at
  // capacity prunes it.
  if (it != entries_.end() && it->second.expires > now) return it->second.addr;
  return std::nullopt;
}

void DnsCache::insert(const std::string& key_host, uint16_t port, const SocketAddr& addr,
                      MonotonicClock::time_point now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= DNS_CACHE_CAPACITY) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= now; });
    if (entries_.size() >= DNS_CACHE_CAPACITY) entries_.clear();
  }
  entries_.insert_or_assign({key_host, port}, Entry{addr, now + DNS_CACHE_TTL});
}

size_t DnsCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void DnsCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

DnsCache& process_dns_cache() {
  static DnsCache* cache = new DnsCache();  // never destroyed: detached threads may outlive main
  return *cache;
}

Result<SocketAddr, Error> resolve_cached(std::string_view host, uint16_t port, DnsCache& cache,
                                         const Resolver& resolve, const Clock& now_fn) {
  SocketAddr literal;
  if (SocketAddr::from_ip_literal(host, port, literal)) return literal;

  // Read once, before resolving, so an entry's 60 seconds start at the lookup. Two threads missing
  // the same key both resolve, and the later insert wins.
  auto now = now_fn();
  std::string key = ascii_lower(host);
  if (auto hit = cache.lookup(key, port, now)) return *hit;

  auto answer = resolve(std::string(host), port);
  if (!answer) return unexpected(std::move(answer).error());
  if (answer->empty()) return unexpected(Error("DNS returned no addresses"));
  SocketAddr first = answer->front();
  cache.insert(key, port, first, now);
  return first;
}

Result<SocketAddr, Error> resolve_cached(std::string_view host, uint16_t port) {
  static const Resolver resolver = system_resolve;
  static const Clock clock = [] { return MonotonicClock::now(); };
  return resolve_cached(host, port, process_dns_cache(), resolver, clock);
}

}  // namespace sandbox::proxy
