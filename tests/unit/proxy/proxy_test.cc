/*
 * Tests the allow-list CONNECT proxy end to end over real loopback sockets, with no DNS server
 * involved. ProxyFixture starts a proxy with its own DnsCache and a FakeResolver that maps
 * example.com to a test-owned Upstream listener. Each test dials the proxy, writes raw request
 * bytes, accepts the upstream side itself and compares what comes back with REPLY_200, REPLY_405,
 * REPLY_502 or forbidden_reply. Where the outcome shows only in the log, LogCapture redirects
 * stdout to a file and wait_for polls it for the expected line. Later tests inspect /proc for
 * close-on-exec flags and thread names, and the last drives curl through the proxy as an outside
 * client.
 */
#include "core/proxy/proxy.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_util.h"

namespace sandbox::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A parse failure is recorded as a non-fatal test failure, and a default AllowList is returned so
// the fixture can still be built.
AllowList list_of(const std::vector<std::string>& entries) {
  auto l = parse_allow_list(entries);
  EXPECT_TRUE(l.ok());
  return l.ok() ? std::move(l).value() : AllowList{};
}

// A proxy with a private cache and a fake resolver that knows example.com as the upstream.
struct ProxyFixture {
  Upstream upstream;
  FakeResolver names;
  // Declared before proxy, so members are destroyed in reverse order and the proxy goes first,
  // while the cache it points to is still alive.
  DnsCache cache;
  // Stays empty when start_proxy fails, which is why tests assert on it; a test can also reset it
  // to drop the handle mid-test.
  std::optional<ProxyHandle> proxy;

  // Tests use client_timeout to bound how long a silent or stalled client is kept; connect_timeout
  // caps the upstream connect, as the never-answering upstream test shows.
  explicit ProxyFixture(const std::vector<std::string>& entries, std::chrono::milliseconds client_timeout = 30s,
                        std::chrono::milliseconds connect_timeout = 15s) {
    names.add("example.com", upstream.addr());
    // Both spellings are registered so the lookup succeeds whichever one reaches the resolver; the
    // cache ignores case, so only one of them should ever be asked.
    names.add("EXAMPLE.com", upstream.addr());
    ProxyOptions opt;
    opt.cache = &cache;
    // The returned function captures names by pointer; names is declared before proxy, so it
    // outlives every lookup the proxy makes.
    opt.resolver = names.fn();
    opt.client_timeout = client_timeout;
    opt.upstream_connect_timeout = connect_timeout;
    auto p = start_proxy(list_of(entries), std::move(opt));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (p.ok()) proxy.emplace(std::move(p).value());
  }
  // Dereferences proxy, so it is only valid after a successful start.
  Fd dial_proxy() { return dial(proxy->local_addr()); }
};

// Checks a working tunnel: bytes both ways between the client and the upstream side.
void expect_tunnel(const Fd& client, const Fd& up, const std::string& tag) {
  send_text(client, "ping-" + tag);
  // "ping-" is 5 bytes, so for tag "0" exactly 6 bytes are read; any extra or missing byte would
  // show up as a mismatch in the next exchange.
  EXPECT_EQ(read_n(up, 5 + tag.size()), "ping-" + tag);
  send_text(up, "pong-" + tag);
  EXPECT_EQ(read_n(client, 5 + tag.size()), "pong-" + tag);
}

TEST(Proxy, ListensOnLoopbackWithSystemPort) {
  ProxyFixture f({"example.com"});
  ASSERT_TRUE(f.proxy);
  EXPECT_EQ(f.proxy->local_addr().family(), AF_INET);
  EXPECT_NE(f.proxy->local_addr().port(), 0);
  EXPECT_EQ(f.proxy->local_addr_text(), "127.0.0.1:" + std::to_string(f.proxy->local_addr().port()));
}

TEST(Proxy, ConnectRequestsGetExactly200AndATunnel) {
  ProxyFixture f({"example.com"});
  struct Case {
    std::string request;
  };
  // One name in three forms: a full HTTP/1.1 request with headers, a lower-case method with no
  // version, and bare LF line ends with an upper-case host.
  std::vector<Case> cases{
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: t\r\nProxy-Connection: keep-alive\r\n\r\n"},
      {"connect example.com:443\r\n\r\n"},
      {"CONNECT EXAMPLE.com:443 HTTP/1.0\n\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Fd client = f.dial_proxy();
    send_text(client, c.request);
    Fd up = f.upstream.accept();
    ASSERT_TRUE(up.valid()) << c.request;
    EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
    // n++ gives each tunnel its own tag, so bytes crossing into the wrong tunnel would not match.
    expect_tunnel(client, up, std::to_string(n++));
  }
  // Three requests, two spellings of one name: resolved once.
  EXPECT_EQ(f.names.calls("example.com") + f.names.calls("EXAMPLE.com"), 1);
}

TEST(Proxy, BytesRightBehindTheHeadersReachTheUpstream) {
  ProxyFixture f({"example.com"});
  Fd client = f.dial_proxy();
  // The payload goes in the same write as the blank line, so it arrives in the buffer the proxy
  // reads headers into and must be forwarded from there.
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\nearly-bytes");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  // 11 is the length of "early-bytes".
  EXPECT_EQ(read_n(up, 11), "early-bytes");
  expect_tunnel(client, up, "after");
}

TEST(Proxy, OtherMethodsGet405BeforeHeaders) {
  ProxyFixture f({"example.com"});
  // "CONNECTX" shows the method is matched as a whole word, not as a prefix.
  for (const char* line : {"GET http://example.com/ HTTP/1.1\r\n", "POST x:1 HTTP/1.1\r\n", "CONNECTX example.com:443\r\n"}) {
    Fd client = f.dial_proxy();
    send_text(client, line);  // no header lines and no blank line: the reply must not wait for them
    bool closed = false;
    // Reading to the end catches any byte sent after the 405, not just a wrong status.
    EXPECT_EQ(read_to_end(client, &closed), REPLY_405) << line;
    EXPECT_TRUE(closed) << line;
  }
  // None of the rejected methods made the proxy open an upstream connection.
  EXPECT_FALSE(f.upstream.accept(100ms).valid());
}

TEST(Proxy, DeniedTargetGets403) {
  LogCapture log;
  ProxyFixture f({"example.com", "10.0.0.0/8"});
  struct Case {
    std::string target, host;
    uint16_t port;
  };
  // Cases: an unknown name; a subdomain of an exactly listed name; the upstream's real address and
  // port, which is reachable but not listed; and an IPv6 literal outside the listed IPv4 range.
  std::vector<Case> cases{{"evil.test:443", "evil.test", 443},
                          {"api.example.com:443", "api.example.com", 443},
                          {"127.0.0.2:" + std::to_string(f.upstream.port()), "127.0.0.2", f.upstream.port()},
                          {"[::1]:443", "::1", 443}};
  for (const Case& c : cases) {
    Fd client = f.dial_proxy();
    send_text(client, "CONNECT " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string got = read_to_end(client, &closed);
    EXPECT_TRUE(closed);
    // The body names only the host, without the port.
    EXPECT_EQ(got, forbidden_reply(c.host));
    EXPECT_NE(log.wait_for("WARN proxy DENIED host=\"" + c.host + "\" port=" + std::to_string(c.port)), "");
  }
  // 51 is the body length: 9 bytes for "evil.test", 41 for the rest of the sentence and 1 for the
  // newline.
  EXPECT_EQ(forbidden_reply("evil.test"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 51\r\nConnection: close\r\n\r\n"
            "evil.test is not in the sandbox network allow-list\n");
  EXPECT_FALSE(f.upstream.accept(100ms).valid());
}

TEST(Proxy, ClosedUpstreamPortGets502) {
  LogCapture log;
  ProxyFixture f({"127.0.0.1"});
  // The port was bound and then released, so a connect to it is refused rather than left hanging.
  uint16_t port = closed_port();
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(read_to_end(client, &closed), REPLY_502);
  EXPECT_TRUE(closed);
  std::string line = log.wait_for("proxy upstream connect failed: ");
  // The log line carries the OS error text and number, then the host and port as separate fields.
  EXPECT_NE(line.find("WARN proxy upstream connect failed: Connection refused (os error 111) host=\"127.0.0.1\" port=" +
                      std::to_string(port)),
            std::string::npos)
      << line;
}

TEST(Proxy, UpstreamThatNeverAnswersGets502AfterTheConnectTimeout) {
  LogCapture log;
  // A listener with a full accept queue drops further SYNs, so a connect to it hangs.
  auto full = tcp_listen(addr_of("127.0.0.1", 0), 0);
  ASSERT_TRUE(full.ok());
  SocketAddr addr = local_address(full->get()).value();
  // The fillers and the listener must live to the end of the test; closing them would free the
  // queue and let the proxy's connect succeed.
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; ++i) {
    auto c = tcp_connect(addr, 200ms);
    if (!c.ok()) break;
    fillers.push_back(std::move(c).value());
  }
  // If this probe still connects, a connect never hangs on this kernel and the timeout path cannot
  // be reached, so the test is skipped.
  auto probe = tcp_connect(addr, 200ms);
  if (probe.ok()) GTEST_SKIP() << "this kernel completes connections past a full accept queue";

  // The connect timeout drops to 300 ms while client_timeout stays 30 s, so only the connect
  // timeout can end the request.
  ProxyFixture f({"127.0.0.1"}, 30s, 300ms);
  Fd client = f.dial_proxy();
  auto start = std::chrono::steady_clock::now();
  send_text(client, "CONNECT 127.0.0.1:" + std::to_string(addr.port()) + " HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(read_to_end(client, &closed), REPLY_502);
  EXPECT_TRUE(closed);
  // 3 s is well above 300 ms but far below the 15 s default, which shows the option was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(log.wait_for("WARN proxy upstream connect failed: Connection timed out (os error 110) host=\"127.0.0.1\""), "");
}

TEST(Proxy, BrokenRequestsCloseWithoutReplyAndTheProxyServesOn) {
  LogCapture log;
  ProxyFixture f({"example.com"});
  struct Case {
    std::string input;
    std::string ended;  // the text after "proxy connection ended: "
  };
  std::string many_headers = "CONNECT example.com:443 HTTP/1.1\r\n";
  // 200 short lines exceed the 100-line limit while each line stays far under 8192 bytes, so the
  // count limit is what trips.
  for (int i = 0; i < 200; ++i) many_headers += "X-Filler: y\r\n";
  std::vector<Case> cases{
      {"", "client closed before sending request"},
      {"CONNECT\r\n", "malformed request line"},
      {"   \r\n", "malformed request line"},
      {"CONNECT [::1]8080 HTTP/1.1\r\n\r\n", "bad CONNECT target"},
      {"CONNECT [::1]: HTTP/1.1\r\n\r\n", "bad CONNECT target"},
      {"CONNECT example.com: HTTP/1.1\r\n\r\n", "bad CONNECT target"},
      {"CONNECT example.com:65536 HTTP/1.1\r\n\r\n", "bad CONNECT target"},
      {"CONNECT example.com:-1 HTTP/1.1\r\n\r\n", "bad CONNECT target"},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", "bad CONNECT target"},
      {"CONNECT ex\xff" "ample.com:443\r\n\r\n", "stream did not contain valid UTF-8"},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "stream did not contain valid UTF-8"},
      {std::string(20000, 'A'), "malformed request: line longer than 8192 bytes"},
      {many_headers, "malformed request: more than 100 header lines"},
  };
  for (const Case& c : cases) {
    Fd client = f.dial_proxy();
    // The empty case sends nothing, so the proxy sees end of input before any request.
    if (!c.input.empty()) (void)send_all(client.get(), c.input);
    ::shutdown(client.get(), SHUT_WR);
    bool closed = false;
    // Each broken request closes the connection without a single reply byte.
    EXPECT_EQ(read_to_end(client, &closed), "") << c.ended;
    EXPECT_TRUE(closed) << c.ended;
    EXPECT_NE(log.wait_for("DEBUG proxy connection ended: " + c.ended), "") << c.ended;
  }
  // A normal request after all the failures shows each failure ended only its own connection.
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  expect_tunnel(client, up, "still");
  EXPECT_NE(log.wait_for("DEBUG proxy got request request_line=CONNECT example.com:443 HTTP/1.1"), "");

  // Control characters in the request line do not reach the log as they are.
  Fd sneaky = f.dial_proxy();
  // The request line ends only at the final CRLF; the bare CR and the escape bytes inside it must
  // be logged escaped.
  send_text(sneaky, "GET /\r\x1b[2K fake \x01line\r\n");
  EXPECT_EQ(read_to_end(sneaky), REPLY_405);
  EXPECT_NE(log.wait_for("request_line=GET /\\u{d}\\u{1b}[2K fake \\u{1}line"), "");
}

TEST(Proxy, RandomGarbageFromManyClientsEndsOnlyThoseConnections) {
  // A 500 ms client timeout lets junk that never ends a line or header block be dropped quickly.
  ProxyFixture f({"example.com"}, 500ms);
  // A fixed seed makes the junk the same on every run.
  std::mt19937 rng(12345);
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    // The length runs from 1 to 20000 bytes.
    std::string junk(1 + rng() % 20000, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    // Every fourth client sends a valid request line first, so its junk is parsed as header lines.
    if (i % 4 == 0) junk = "CONNECT example.com:443 HTTP/1.1\r\n" + junk;
    // junk is captured by value because the loop's copy changes on the next pass; f is captured by
    // reference and stays valid because every thread is joined before f goes away.
    clients.emplace_back([&f, junk] {
      Fd c = f.dial_proxy();
      (void)send_all(c.get(), junk);
      std::string got = read_to_end(c);
      // Whatever the bytes were, the answer is nothing, a 405 or, for a run of header junk that
      // happens to end in a blank line, a failed target.
      EXPECT_TRUE(got.empty() || got == REPLY_405) << got.substr(0, 60);
    });
  }
  for (auto& t : clients) t.join();
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  expect_tunnel(client, up, "survived");
}

TEST(Proxy, UnresolvableAllowedNameClosesWithoutReply) {
  LogCapture log;
  // The wildcard allows nowhere.test, but the fake resolver has no entry for it.
  ProxyFixture f({"*.test"});
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT nowhere.test:443 HTTP/1.1\r\n\r\n");
  bool closed = false;
  // A failed lookup ends the connection with no reply, unlike the 502 sent when the connect itself
  // fails.
  EXPECT_EQ(read_to_end(client, &closed), "");
  EXPECT_TRUE(closed);
  // The allow decision is logged before the lookup fails.
  EXPECT_NE(log.wait_for("DEBUG proxy ALLOW, opening upstream host=\"nowhere.test\" port=443"), "");
  EXPECT_NE(log.wait_for("DEBUG proxy connection ended: failed to lookup address information"), "");
}

TEST(Proxy, SilentClientIsDroppedAfterTheSocketTimeout) {
  LogCapture log;
  // 300 ms stands in for the 30 s default.
  ProxyFixture f({"example.com"}, 300ms);
  // One client sends nothing; the other stops in the middle of a header.
  Fd silent = f.dial_proxy();
  Fd half = f.dial_proxy();
  send_text(half, "CONNECT example.com:443 HTTP/1.1\r\nHost: exa");  // stalls mid-header
  bool closed = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(silent, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(read_to_end(half, &closed), "");
  EXPECT_TRUE(closed);
  // Both timeouts run at once on the proxy side, so reading the two clients one after the other
  // still ends within 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The expired socket receive timeout surfaces as this read error.
  EXPECT_NE(log.wait_for("DEBUG proxy connection ended: Resource temporarily unavailable (os error 11)"), "");
}

TEST(Proxy, ShutdownRefusesNewConnectionsButOpenTunnelsRunOn) {
  ProxyFixture f({"example.com"});
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);

  SocketAddr addr = f.proxy->local_addr();
  auto start = std::chrono::steady_clock::now();
  f.proxy.reset();  // drop the handle
  // Dropping the handle must return at once even with a tunnel still open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The accept thread needs a moment to close the listener; until then a connection it takes is
  // closed unanswered. Either way no byte comes back.
  for (int i = 0; i < 3; ++i) {
    auto late = tcp_connect(addr, 1000ms);
    if (!late.ok()) {
      // Once the listener is closed, a new connection is refused outright.
      EXPECT_EQ(late.error().os_errno(), ECONNREFUSED);
      continue;
    }
    // A proxy that kept this connection open would fail the test after 5 s instead of hanging it.
    ASSERT_TRUE(set_io_timeouts(late->get(), 5000ms).ok());
    (void)send_all(late->get(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(read_to_end(*late, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(f.upstream.accept(100ms).valid());
  // The tunnel opened before the handle was dropped still carries bytes both ways.
  expect_tunnel(client, up, "after-drop");
}

TEST(Proxy, HalfCloseReachesUpstreamWhileTheOtherWayFlows) {
  ProxyFixture f({"example.com"});
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);

  send_text(client, "last words");
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  bool closed = false;
  // The upstream reads the data and then end of input, so the client's half-close was passed on as
  // a write shutdown.
  EXPECT_EQ(read_to_end(up, &closed), "last words");
  EXPECT_TRUE(closed);

  // Upstream to client still flows, in several pieces, larger than one pump buffer.
  std::string big(3 * PUMP_BUFFER_SIZE + 17, 'z');
  // A separate writer keeps send_all from blocking on full socket buffers while this thread reads.
  std::thread writer([&] { (void)send_all(up.get(), big); (void)send_all(up.get(), "tail"); });
  EXPECT_EQ(read_n(client, big.size() + 4), big + "tail");
  writer.join();
  // Closing the upstream must close the client side too.
  up.reset();
  EXPECT_EQ(read_to_end(client, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(Proxy, IdleTunnelOutlivesTheRequestReadTimeout) {
  ProxyFixture f({"example.com"}, 200ms);
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  expect_tunnel(client, up, "before");
  // 700 ms is 3.5 times the 200 ms client timeout, so tunnels must not be subject to that timeout.
  std::this_thread::sleep_for(700ms);  // several request timeouts with nothing sent either way
  expect_tunnel(client, up, "after-idle");
}

TEST(Proxy, UpstreamGoneWhileClientSendsEndsOnlyThatTunnel) {
  // The test process keeps the default SIGPIPE action: a pump that raised it would kill the test.
  ProxyFixture f({"example.com"});
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  // Linger on with a zero timeout makes close send a reset instead of a normal end.
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(up.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  up.reset();  // reset, not a clean close
  // 64 chunks of 64 KiB are 4 MiB, so the pump must write to the reset upstream and fail; the loop
  // stops once the client's own send fails.
  std::string chunk(1 << 16, 'q');
  for (int i = 0; i < 64; ++i)
    if (!send_all(client.get(), chunk).ok()) break;
  bool closed = false;
  EXPECT_EQ(read_to_end(client, &closed), "");
  EXPECT_TRUE(closed);

  // A new tunnel afterwards shows the process survived and the proxy still serves.
  Fd again = f.dial_proxy();
  send_text(again, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up2 = f.upstream.accept();
  ASSERT_TRUE(up2.valid());
  EXPECT_EQ(read_n(again, REPLY_200.size()), REPLY_200);
  expect_tunnel(again, up2, "next");
}

TEST(Proxy, Ipv6LiteralTarget) {
  // The target is written in bracket form and the allow-list holds the bare ::1.
  Upstream up6("::1");
  ProxyFixture f({"::1"});
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT [::1]:" + std::to_string(up6.port()) + " HTTP/1.1\r\n\r\n");
  Fd up = up6.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  expect_tunnel(client, up, "v6");
}

TEST(Proxy, ManyConcurrentTunnels) {
  ProxyFixture f({"example.com"});
  constexpr int kN = 32;
  std::vector<Fd> clients, ups;
  // All 32 tunnels are opened before any data moves, so all are open at the same time.
  for (int i = 0; i < kN; ++i) {
    clients.push_back(f.dial_proxy());
    send_text(clients.back(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    ups.push_back(f.upstream.accept());
    ASSERT_TRUE(ups.back().valid());
    EXPECT_EQ(read_n(clients.back(), REPLY_200.size()), REPLY_200);
  }
  for (int i = 0; i < kN; ++i) expect_tunnel(clients[i], ups[i], std::to_string(i));
}

TEST(Proxy, EverySocketIsCloseOnExec) {
  ProxyFixture f({"example.com"});
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  // Listener, accepted client, reader duplicate, upstream and the pumps' duplicates all exist now.
  int sockets = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".." and the descriptor that opendir itself holds.
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
    char target[256] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not add a terminator; the zeroed buffer and the size minus one keep one in
    // place.
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target).starts_with("socket:")) {
      ++sockets;
      // Every socket in the process is checked, the test's own included.
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
  }
  ::closedir(d);
  // At least the six sockets listed above must be found.
  EXPECT_GE(sockets, 6);
}

TEST(Proxy, ThreadsCarryTheirNames) {
  ProxyFixture f({"example.com"});
  Fd client = f.dial_proxy();
  send_text(client, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  Fd up = f.upstream.accept();
  ASSERT_TRUE(up.valid());
  EXPECT_EQ(read_n(client, REPLY_200.size()), REPLY_200);
  expect_tunnel(client, up, "named");  // both pumps run (and named themselves first)
  std::multiset<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  ::closedir(d);
  EXPECT_GE(names.count("allow-list-prox"), 1u);  // "allow-list-proxy", cut to Linux's 15 bytes
  EXPECT_GE(names.count("proxy-pump-c2u"), 1u);
  EXPECT_GE(names.count("proxy-pump-u2c"), 1u);
}

// curl, a client nobody here wrote, through the proxy to an HTTP server on 127.0.0.2.
struct CurlResult {
  // Stays -1 when the spawn fails or curl does not exit normally.
  int exit_code = -1;
  std::string out;
};

CurlResult run_curl(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/proxy-curl-XXXXXX";
  int fd = ::mkstemp(tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error both go to the temp file, so error text ends up in out.
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  std::vector<std::string> all{"curl", "--silent", "--show-error", "--max-time", "10", "--noproxy", ""};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // std::string::data gives a writable char*, which the argv array needs.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No *_proxy variables and no home directory config reach curl.
  char env0[] = "PATH=/usr/bin:/bin";
  char env1[] = "HOME=/nonexistent";
  // Only these two variables are passed to curl; nothing else from the test's environment reaches
  // it.
  char* envp[] = {env0, env1, nullptr};
  pid_t pid = -1;
  CurlResult res;
  if (posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), envp) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  // The file is read only after waitpid, when curl has finished writing, and is removed
  // afterwards.
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  res.out = ss.str();
  ::unlink(tmpl);
  return res;
}

// Answers one HTTP request with "hello from upstream".
std::thread serve_one_http(Upstream& up) {
  // Captures up by reference, so the caller must keep the Upstream alive until the thread is
  // joined.
  return std::thread([&up] {
    Fd c = up.accept(10000ms);
    if (!c.valid()) return;
    std::string req;
    char buf[4096];
    // Reads until the blank line that ends the request headers; an early close or error ends the
    // thread with no reply.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t k = ::read(c.get(), buf, sizeof buf);
      if (k <= 0) return;
      req.append(buf, static_cast<size_t>(k));
    }
    (void)send_all(c.get(), "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\nhello from upstream");
  });
}

TEST(ProxyWithCurl, TunnelsAllowedAndRefusesDenied) {
  Upstream web("127.0.0.2");
  DnsCache cache;
  ProxyOptions opt;
  opt.cache = &cache;
  // No resolver is set; every target here is an IP literal.
  auto p = start_proxy(list_of({"127.0.0.2"}), std::move(opt));
  ASSERT_TRUE(p.ok());
  std::string proxy_url = "http://" + p->local_addr_text();
  std::string url = "http://127.0.0.2:" + std::to_string(web.port()) + "/x";

  // The server thread starts before curl runs and is joined after it, so it answers exactly that
  // one request.
  std::thread server = serve_one_http(web);
  CurlResult ok = run_curl({"--proxytunnel", "-x", proxy_url, url});
  server.join();
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_EQ(ok.out, "hello from upstream");

  // Without the tunnel option curl sends a plain GET to the proxy.
  CurlResult get = run_curl({"-x", proxy_url, "-o", "/dev/null", "-w", "%{http_code}", url});
  // With -w printing the status code, the proxy's 405 is all curl outputs.
  EXPECT_EQ(get.out, "405") << get.out;

  Upstream other("127.0.0.3");
  CurlResult denied = run_curl({"--proxytunnel", "-x", proxy_url, "http://127.0.0.3:" + std::to_string(other.port()) + "/"});
  EXPECT_EQ(denied.exit_code, 56) << denied.out;
  EXPECT_NE(denied.out.find("403"), std::string::npos) << denied.out;
  // The denied target never got a connection.
  EXPECT_FALSE(other.accept(100ms).valid());
}

}  // namespace
}  // namespace sandbox::proxy
