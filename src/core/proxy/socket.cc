/*
 * Wraps Linux TCP socket calls in owned descriptors and fixed-size address values, turning each
 * failing system call into an errno-based Error. Fd owns one descriptor and closes it on reset,
 * reassignment or destruction, so every early error return in tcp_listen and tcp_connect closes
 * the half-built socket. SocketAddr keeps the address in a zeroed sockaddr_storage with its
 * length, which the constructors fill and port, to_string and operator== read back by family. The
 * I/O helpers retry EINTR and leave blocking limits to the socket's timeouts.
 */
#include "core/proxy/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/proxy/allow_list.h"

namespace sandbox::proxy {

// Closes the current descriptor before taking the other's; the self check keeps a self-assignment
// from closing the descriptor it would then keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Fd, Error> Fd::duplicate() const {
  // F_DUPFD_CLOEXEC with 0 takes the lowest free descriptor and sets close-on-exec in the same
  // call.
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return unexpected(Error::from_errno(errno));
  return Fd(d);
}

// Address bytes are copied as given, already in network order; only the port goes through htons.
// The rest of storage stays zero, which operator== relies on.
SocketAddr SocketAddr::v4(const uint8_t (&addr)[4], uint16_t port) {
  SocketAddr a;
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  std::memcpy(&sin->sin_addr, addr, 4);
  a.len = sizeof(sockaddr_in);
  return a;
}

SocketAddr SocketAddr::v4_loopback(uint16_t port) {
  const uint8_t lo[4] = {127, 0, 0, 1};
  return v4(lo, port);
}

SocketAddr SocketAddr::v6(const uint8_t (&addr)[16], uint16_t port) {
  SocketAddr a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, addr, 16);
  a.len = sizeof(sockaddr_in6);
  return a;
}

// Tries IPv4 before IPv6; the std::array results are copied to plain arrays because v4 and v6 take
// array references. out is left untouched when neither parser accepts host.
bool SocketAddr::from_ip_literal(std::string_view host, uint16_t port, SocketAddr& out) {
  std::array<uint8_t, 4> a4;
  if (parse_ipv4(host, a4)) {
    uint8_t raw[4];
    std::memcpy(raw, a4.data(), 4);
    out = v4(raw, port);
    return true;
  }
  std::array<uint8_t, 16> a6;
  if (parse_ipv6(host, a6)) {
    uint8_t raw[16];
    std::memcpy(raw, a6.data(), 16);
    out = v6(raw, port);
    return true;
  }
  return false;
}

uint16_t SocketAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port());
  }
  return "?";
}

bool SocketAddr::operator==(const SocketAddr& o) const {
  // Compares raw bytes over len, so two addresses are equal only with the same family, port,
  // address and unused fields; those fields stay zero in values built by v4 and v6.
  return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
}

Result<Fd, Error> tcp_listen(const SocketAddr& addr, int backlog) {
  Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unexpected(Error::from_errno(errno));
  if (::bind(fd.get(), addr.raw(), addr.len) != 0) return unexpected(Error::from_errno(errno));
  if (::listen(fd.get(), backlog) != 0) return unexpected(Error::from_errno(errno));
  return fd;
}

Result<SocketAddr, Error> local_address(int fd) {
  SocketAddr a;
  // getsockname needs the buffer capacity in len and replaces it with the address's real length.
  a.len = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0)
    return unexpected(Error::from_errno(errno));
  return a;
}

Result<Fd, Error> tcp_connect(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  // A non-blocking connect lets the timeout bound the handshake; the flag is cleared again at the
  // end so callers get a blocking socket.
  Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return unexpected(Error::from_errno(errno));
  if (::connect(fd.get(), addr.raw(), addr.len) != 0) {
    if (errno != EINPROGRESS) return unexpected(Error::from_errno(errno));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The remaining time is recomputed on each pass so a poll interrupted by EINTR does not
      // restart the full timeout: with 3000 ms and an interruption after 1200 ms, the next poll
      // waits about 1800 ms. Less than one millisecond left rounds to 0 and counts as a timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return unexpected(Error::from_errno(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(Error::from_errno(errno));
      }
      if (n == 0) return unexpected(Error::from_errno(ETIMEDOUT));
      int err = 0;
      socklen_t len = sizeof err;
      // Writability alone does not mean success; SO_ERROR holds the connection's result, such as
      // ECONNREFUSED.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return unexpected(Error::from_errno(errno));
      if (err != 0) return unexpected(Error::from_errno(err));
      break;
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return unexpected(Error::from_errno(errno));
  return fd;
}

namespace {
// Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs; 0 gives a
// zero timeval, which the socket options treat as no timeout.
timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}
}  // namespace

Status<Error> set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv = to_timeval(timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return unexpected(Error::from_errno(errno));
  return Ok{};
}

Status<Error> set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv = to_timeval(timeout);
  // The || stops at the first failure, so the send timeout is not set when the receive one fails,
  // and errno comes from the call that failed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return unexpected(Error::from_errno(errno));
  return Ok{};
}

Status<Error> send_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE; a
    // partial send advances data and len and loops.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::from_errno(errno));
    }
    if (n == 0) return unexpected(Error("failed to write whole buffer"));
    data += n;
    len -= static_cast<size_t>(n);
  }
  return Ok{};
}

Result<size_t, Error> read_some(int fd, char* buf, size_t cap) {
  for (;;) {
    // A receive timeout set on the socket shows up here as an EAGAIN or EWOULDBLOCK error, not as
    // 0.
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return unexpected(Error::from_errno(errno));
  }
}

}  // namespace sandbox::proxy
