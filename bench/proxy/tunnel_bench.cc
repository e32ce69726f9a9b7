// Tunnel throughput: the same bytes sent over a direct loopback connection and through the
// allow-list proxy's CONNECT tunnel, in both directions. Report only; the goal is a tunnel rate of
// at least 0.8 of the direct one.
//
//   proxy_tunnel_bench [MiB]     (default 1024)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy/proxy.h"

using namespace sandbox::proxy;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Buffer size for both sending and reading, 128 KiB.
constexpr size_t kChunk = 128 * 1024;

// Also called on the far-end thread; exit ends the whole process from any thread.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "proxy_tunnel_bench: %s\n", what.c_str());
  std::exit(1);
}

// Port 0, so tcp_listen gets a port assigned by the kernel.
SocketAddr loopback(const char* ip) {
  SocketAddr a;
  if (!SocketAddr::from_ip_literal(ip, 0, a)) die("bad address");
  return a;
}

void send_bytes(int fd, uint64_t total) {
  std::vector<char> buf(kChunk, 'x');
  while (total > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(total, buf.size()));
    if (!send_all(fd, buf.data(), n).ok()) die("send failed");
    total -= n;
  }
}

// Counts bytes until the end of the stream; a read error ends the count the same way EOF does.
uint64_t drain(int fd) {
  std::vector<char> buf(kChunk);
  uint64_t got = 0;
  for (;;) {
    auto n = read_some(fd, buf.data(), buf.size());
    if (!n.ok() || *n == 0) return got;
    got += *n;
  }
}

// Connects the client end: directly to the sink's listener, or through a CONNECT tunnel.
Fd open_path(const SocketAddr& sink, const ProxyHandle* proxy) {
  if (!proxy) {
    auto fd = tcp_connect(sink, 2000ms);
    if (!fd.ok()) die(fd.error().message());
    return std::move(fd).value();
  }
  auto fd = tcp_connect(proxy->local_addr(), 2000ms);
  if (!fd.ok()) die(fd.error().message());
  std::string host = sink.to_string();
  std::string req = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (!send_all(fd->get(), req).ok()) die("send CONNECT");
  std::string reply;
  char c;
  // Reads one byte at a time and stops at REPLY_200's length, so no tunnelled byte after the reply
  // is swallowed here.
  while (reply.size() < REPLY_200.size()) {
    auto n = read_some(fd->get(), &c, 1);
    if (!n.ok() || *n == 0) die("no reply from proxy");
    reply.push_back(c);
  }
  if (reply != REPLY_200) die("unexpected reply: " + reply);
  return std::move(fd).value();
}

// Seconds to move `bytes` from the client to the far end (upload) or back (download).
double run_once(const ProxyHandle* proxy, uint64_t bytes, bool upload) {
  auto listener = tcp_listen(loopback("127.0.0.2"), 16);
  if (!listener.ok()) die(listener.error().message());
  SocketAddr sink = local_address(listener->get()).value();

  uint64_t far_got = 0;
  // The clock starts before connecting, so connection setup and the CONNECT exchange count toward
  // every transfer's time.
  auto start = Steady::now();
  std::thread far([&] {
    Fd c(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) die("accept");
    if (upload) {
      far_got = drain(c.get());
    } else {
      send_bytes(c.get(), bytes);
      ::shutdown(c.get(), SHUT_WR);
      // Waits for the client to close, so the far thread ends only after the client has read
      // everything.
      drain(c.get());
    }
  });
  Fd client = open_path(sink, proxy);
  uint64_t near_got = 0;
  if (upload) {
    send_bytes(client.get(), bytes);
    ::shutdown(client.get(), SHUT_WR);
    // After its half-close, the client waits for the far end to finish draining and close, so the
    // time covers the last byte arriving.
    drain(client.get());
  } else {
    near_got = drain(client.get());
    // Closing the client lets the far thread's final drain see EOF and return, so join can finish.
    client.reset();
  }
  far.join();
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  // Only the receiving side's count is checked: exactly `bytes` must arrive.
  if ((upload ? far_got : near_got) != bytes) die("byte count mismatch");
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t bytes = mib << 20;
  auto list = parse_allow_list({"127.0.0.2"});
  if (!list.ok()) die("allow-list");
  auto proxy = start_proxy(std::move(list).value());
  if (!proxy.ok()) die(proxy.error().message());

  std::printf("proxy tunnel throughput, %llu MiB per transfer, best of 5\n",
              static_cast<unsigned long long>(mib));
  bool all_met = true;
  for (bool upload : {true, false}) {
    // Best of five per direction, alternating direct and tunnel runs; 1e9 seconds only seeds the
    // minimum.
    double direct = 1e9, tunnel = 1e9;
    for (int round = 0; round < 5; ++round) {
      direct = std::min(direct, run_once(nullptr, bytes, upload));
      tunnel = std::min(tunnel, run_once(&*proxy, bytes, upload));
    }
    double direct_rate = static_cast<double>(mib) / direct;
    double tunnel_rate = static_cast<double>(mib) / tunnel;
    // Rates are in MiB/s: 1024 MiB in 0.50 s direct is 2048 MiB/s, and in 0.60 s tunnelled is
    // 1706.7 MiB/s, a ratio of 0.83 that meets the goal.
    double ratio = tunnel_rate / direct_rate;
    all_met = all_met && ratio >= 0.8;
    std::printf("%-26s direct %8.1f MiB/s  tunnel %8.1f MiB/s  ratio %.2f (goal >= 0.80)\n",
                upload ? "client->upstream" : "upstream->client", direct_rate, tunnel_rate, ratio);
  }
  std::printf("goal %s\n", all_met ? "met" : "NOT met");
  // Always 0: a missed goal is printed, not turned into a failure.
  return 0;
}
