#pragma once
// Test helpers for the proxy: blocking loopback sockets with timeouts, a log capture and a
// resolver that never asks a DNS server.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/proxy/dns_cache.h"
#include "core/proxy/socket.h"
#include "log/log.h"

namespace sandbox::proxy::testing {

using namespace std::chrono_literals;

inline SocketAddr addr_of(const char* ip, uint16_t port) {
  SocketAddr a;
  EXPECT_TRUE(SocketAddr::from_ip_literal(ip, port, a)) << ip;
  return a;
}

// A connected client socket whose reads and writes give up after 5 s, so a broken proxy fails the
// test instead of hanging it.
inline Fd dial(const SocketAddr& addr) {
  auto fd = tcp_connect(addr, 2000ms);
  EXPECT_TRUE(fd.ok()) << addr.to_string() << ": " << (fd.ok() ? "" : fd.error().message());
  if (!fd.ok()) return Fd();
  EXPECT_TRUE(set_io_timeouts(fd->get(), 5000ms).ok());
  return std::move(fd).value();
}

inline void send_text(const Fd& fd, std::string_view s) {
  auto r = send_all(fd.get(), s);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// Reads exactly n bytes (less when the peer closes or the 5 s timeout hits first).
inline std::string read_n(const Fd& fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t k = ::read(fd.get(), buf, std::min(sizeof buf, n - out.size()));
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// Everything until the peer closes. `closed` tells whether end of input (or a reset) was seen
// rather than the timeout.
inline std::string read_to_end(const Fd& fd, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k > 0) { out.append(buf, static_cast<size_t>(k)); continue; }
    if (closed) *closed = (k == 0 || errno == ECONNRESET);
    return out;
  }
}

// A listener on a loopback address that the test accepts from itself.
class Upstream {
 public:
  explicit Upstream(const char* ip = "127.0.0.2") {
    auto l = tcp_listen(addr_of(ip, 0), 16);
    EXPECT_TRUE(l.ok()) << ip;
    if (l.ok()) listener_ = std::move(l).value();
    addr_ = local_address(listener_.get()).value();
  }
  const SocketAddr& addr() const { return addr_; }
  uint16_t port() const { return addr_.port(); }

  // The next connection within `timeout`, or an invalid Fd.
  Fd accept(std::chrono::milliseconds timeout = 5000ms) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Fd();
    Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.valid()) {
      EXPECT_TRUE(set_io_timeouts(c.get(), 5000ms).ok());
    }
    return c;
  }

 private:
  Fd listener_;
  SocketAddr addr_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
inline uint16_t closed_port() {
  auto l = tcp_listen(addr_of("127.0.0.1", 0), 1);
  return local_address(l->get())->port();
}

// Maps names to addresses and counts how often each name was asked for.
class FakeResolver {
 public:
  void add(const std::string& name, SocketAddr a) {
    std::lock_guard lock(mu_);
    table_[name] = a;
  }
  int calls(const std::string& name) {
    std::lock_guard lock(mu_);
    return calls_[name];
  }
  Resolver fn() {
    return [this](const std::string& host, uint16_t) -> Result<std::vector<SocketAddr>, Error> {
      std::lock_guard lock(mu_);
      ++calls_[host];
      auto it = table_.find(host);
      if (it == table_.end())
        return unexpected(Error("failed to lookup address information: Name or service not known"));
      return std::vector<SocketAddr>{it->second};
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, SocketAddr> table_;
  std::map<std::string, int> calls_;
};

// Sends standard output (where log lines go) to a file while alive, with proxy debug events on.
class LogCapture {
 public:
  LogCapture() {
    // Configured once: detached proxy threads of earlier tests may still be logging, and the
    // filter is not meant to change under them.
    static const bool configured = [] {
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("SANDBOX_LOG", "sandbox_core::proxy=debug", 1);
      log::configure_from_env();
      return true;
    }();
    (void)configured;
    char tmpl[] = "/tmp/proxy-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::string text = contents();
    ::unlink(path_.c_str());
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "captured log:\n%s", text.c_str());
  }
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits (at most 3 s) for a line holding `needle`; returns that line, or "" if none came.
  std::string wait_for(std::string_view needle) const {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
      std::string text = contents();
      size_t at = text.find(needle);
      if (at != std::string::npos) {
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = text.find('\n', at);
        return text.substr(start, end - start);
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace sandbox::proxy::testing
