#pragma once
// A thin layer over Linux TCP sockets for the proxy's plain threads: owned descriptors (always
// close-on-exec), socket addresses, and the blocking operations with the limits the proxy needs.
// Every failure is an operating-system error (`Error::from_errno`).

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace sandbox::proxy {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset();

  // A second descriptor for the same socket (close-on-exec).
  Result<Fd, Error> duplicate() const;

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 socket address.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static SocketAddr v4(const uint8_t (&addr)[4], uint16_t port);
  static SocketAddr v4_loopback(uint16_t port);
  static SocketAddr v6(const uint8_t (&addr)[16], uint16_t port);
  // Reads a whole IPv4 or IPv6 literal (no brackets); false when `host` is neither.
  static bool from_ip_literal(std::string_view host, uint16_t port, SocketAddr& out);

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // "127.0.0.1:8080" or "[::1]:8080".
  std::string to_string() const;

  bool operator==(const SocketAddr& o) const;
};

// A listening TCP socket bound to `addr` (port 0: the system chooses) with the given backlog.
Result<Fd, Error> tcp_listen(const SocketAddr& addr, int backlog);
Result<SocketAddr, Error> local_address(int fd);

// Connects within `timeout`; the returned socket is blocking. A timeout is ETIMEDOUT.
Result<Fd, Error> tcp_connect(const SocketAddr& addr, std::chrono::milliseconds timeout);

// Read and write timeouts of a socket (they hold for every descriptor of that socket).
Status<Error> set_io_timeouts(int fd, std::chrono::milliseconds timeout);
// The read timeout alone; 0 means none.
Status<Error> set_read_timeout(int fd, std::chrono::milliseconds timeout);

// Sends every byte, without SIGPIPE and retrying interrupted sends. A send that takes no bytes
// is an error ("failed to write whole buffer").
Status<Error> send_all(int fd, const char* data, size_t len);
inline Status<Error> send_all(int fd, std::string_view s) { return send_all(fd, s.data(), s.size()); }

// read(2) retrying interrupted reads: bytes read, 0 at end of input.
Result<size_t, Error> read_some(int fd, char* buf, size_t cap);

}  // namespace sandbox::proxy
