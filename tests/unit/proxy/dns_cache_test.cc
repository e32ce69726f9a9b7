#include "core/proxy/dns_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy_test_util.h"

namespace sandbox::proxy {
namespace {

using namespace std::chrono_literals;
using testing::addr_of;

// A resolver and clock that the test drives; nothing here asks a DNS server or waits.
struct Fixture {
  DnsCache cache;
  MonotonicClock::time_point t0 = MonotonicClock::now();
  MonotonicClock::time_point now = t0;
  std::map<std::string, int> calls;
  std::map<std::string, std::vector<SocketAddr>> answers;
  Resolver resolver = [this](const std::string& host, uint16_t) -> Result<std::vector<SocketAddr>, Error> {
    ++calls[host];
    auto it = answers.find(host);
    if (it == answers.end()) return unexpected(Error("failed to lookup address information: Name or service not known"));
    return it->second;
  };
  Clock clock = [this] { return now; };

  Result<SocketAddr, Error> resolve(std::string_view host, uint16_t port) {
    return resolve_cached(host, port, cache, resolver, clock);
  }
};

TEST(DnsCache, HitIgnoresCaseAndExpiresAtSixtySeconds) {
  Fixture f;
  f.answers["EXAMPLE.com"] = {addr_of("192.0.2.1", 0)};
  f.answers["example.com"] = {addr_of("192.0.2.2", 0)};
  auto first = f.resolve("EXAMPLE.com", 443);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->to_string(), "192.0.2.1:0");  // the resolver's own port choice is kept
  EXPECT_EQ(f.calls["EXAMPLE.com"], 1);  // the name is resolved as written

  f.now = f.t0 + 59s + 999ms;
  auto second = f.resolve("example.com", 443);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(f.calls["example.com"], 0);

  // Another port is another key.
  ASSERT_TRUE(f.resolve("example.com", 80).ok());
  EXPECT_EQ(f.calls["example.com"], 1);

  f.now = f.t0 + 60s;
  auto third = f.resolve("example.com", 443);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(f.calls["example.com"], 2);
  EXPECT_EQ(third->to_string(), "192.0.2.2:0");
}

TEST(DnsCache, LiteralsFailuresAndEmptyAnswers) {
  Fixture f;
  auto v4 = f.resolve("127.0.0.9", 81);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->to_string(), "127.0.0.9:81");
  auto v6 = f.resolve("::1", 82);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->to_string(), "[::1]:82");
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.cache.size(), 0u);

  auto missing = f.resolve("nowhere.test", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to lookup address information: Name or service not known");
  ASSERT_FALSE(f.resolve("nowhere.test", 1).ok());
  EXPECT_EQ(f.calls["nowhere.test"], 2);  // failures are not cached

  f.answers["empty.test"] = {};
  auto empty = f.resolve("empty.test", 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "DNS returned no addresses");
  EXPECT_EQ(f.cache.size(), 0u);

  f.answers["multi.test"] = {addr_of("192.0.2.7", 5), addr_of("192.0.2.8", 5)};
  EXPECT_EQ(f.resolve("multi.test", 5)->to_string(), "192.0.2.7:5");

  // A trailing dot stays part of the key.
  f.answers["multi.test."] = {addr_of("192.0.2.9", 5)};
  EXPECT_EQ(f.resolve("multi.test.", 5)->to_string(), "192.0.2.9:5");
  EXPECT_EQ(f.calls["multi.test."], 1);
}

TEST(DnsCache, PruneAtCapacity) {
  {
    Fixture f;
    for (size_t i = 0; i < DNS_CACHE_CAPACITY; ++i) f.cache.insert("h" + std::to_string(i), 1, addr_of("192.0.2.1", 1), f.t0);
    EXPECT_EQ(f.cache.size(), DNS_CACHE_CAPACITY);
    // All live: the next insert empties the cache first.
    f.cache.insert("new", 1, addr_of("192.0.2.2", 1), f.t0 + 1s);
    EXPECT_EQ(f.cache.size(), 1u);
    EXPECT_TRUE(f.cache.lookup("new", 1, f.t0 + 1s).has_value());
    EXPECT_FALSE(f.cache.lookup("h0", 1, f.t0 + 1s).has_value());
  }
  {
    Fixture f;
    for (size_t i = 0; i < DNS_CACHE_CAPACITY; ++i) {
      auto when = i < 100 ? f.t0 : f.t0 + 30s;
      f.cache.insert("h" + std::to_string(i), 1, addr_of("192.0.2.1", 1), when);
    }
    // At t0 + 60 s the first 100 have expired (expiry not later than now) and only they go.
    f.cache.insert("new", 1, addr_of("192.0.2.2", 1), f.t0 + 60s);
    EXPECT_EQ(f.cache.size(), DNS_CACHE_CAPACITY - 100 + 1);
    EXPECT_TRUE(f.cache.lookup("h100", 1, f.t0 + 60s).has_value());
    EXPECT_FALSE(f.cache.lookup("h0", 1, f.t0).has_value());
  }
  {
    // Replacing a key at capacity still prunes first, as any insert there does.
    Fixture f;
    for (size_t i = 0; i < DNS_CACHE_CAPACITY - 1; ++i) f.cache.insert("h" + std::to_string(i), 1, addr_of("192.0.2.1", 1), f.t0);
    f.answers["x.test"] = {addr_of("192.0.2.3", 1)};
    ASSERT_TRUE(f.resolve("x.test", 1).ok());
    EXPECT_EQ(f.cache.size(), DNS_CACHE_CAPACITY);
    f.now = f.t0 + 120s;
    f.answers["X.test"] = {addr_of("192.0.2.4", 1)};
    ASSERT_TRUE(f.resolve("X.test", 1).ok());  // expired entry: resolved again, everything old pruned
    EXPECT_EQ(f.cache.size(), 1u);
  }
}

TEST(DnsCache, SystemResolverReadsLiteralsWithoutAsking) {
  // Numeric hosts never leave the machine; this checks the getaddrinfo plumbing only.
  auto r = system_resolve("127.0.0.1", 8080);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().to_string(), "127.0.0.1:8080");
  auto nul = system_resolve(std::string("a\0b", 3), 1);
  ASSERT_FALSE(nul.ok());
}

}  // namespace
}  // namespace sandbox::proxy
