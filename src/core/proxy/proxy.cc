#include "core/proxy/proxy.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/proxy/request.h"
#include "core/proxy/text.h"
#include "log/log.h"

namespace sandbox::proxy {
namespace {

constexpr std::string_view kLogTarget = "sandbox_core::proxy";

struct Shared {
  AllowList list;
  ProxyOptions options;
};

// Names the thread and blocks SIGPIPE in it: a splice into a socket whose peer has gone raises
// SIGPIPE at the calling thread (it has no MSG_NOSIGNAL), and a blocked thread-directed signal
// stays with this thread instead of ending the process. The error itself still comes back as EPIPE.
void enter_proxy_thread(const char* name) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Linux keeps 15 bytes of a thread name.
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

// Starts a detached named thread; false when the system refuses one (`f` and what it owns are
// dropped then, which closes its sockets).
template <class F>
bool spawn_detached(const char* name, F f) {
  try {
    std::thread t([name, f = std::move(f)]() mutable {
      enter_proxy_thread(name);
      f();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Errors that accept(2) reports for one connection that went away before it was taken; the
// listener itself is fine, so accepting goes on.
bool is_per_connection_accept_error(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The request line as the log shows it: plain, but with control characters (a stray CR, terminal
// escapes) written as escapes, so a client cannot forge or hide log lines through it.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) n = 1;  // not reached: the reader only hands out UTF-8
    if (n == 1 && ((cp < 0x20 && cp != '\t') || cp == 0x7F))
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    else if (n == 2 && cp >= 0x80 && cp <= 0x9F)
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Copies source to destination until either ends. At end of input the destination's write side is
// shut, so the peer sees the half-close while the other direction keeps flowing. Both handles are
// closed by the caller's scope.
//
// Bytes move through a pipe with splice(2), so they never pass through user space: copied through a
// user buffer, a loopback tunnel reaches about 0.6 of a direct connection's rate; spliced through a
// 512 KiB pipe, about the direct rate (bench/proxy). The pipe's slots count against the user's pipe
// quota, hence not larger. Where no pipe can be had, a plain copy through one buffer does the job.
Status<Error> copy_through_buffer(Fd& source, Fd& destination) {
  char buf[PUMP_BUFFER_SIZE];
  for (;;) {
    auto n = read_some(source.get(), buf, sizeof buf);
    if (!n) return unexpected(std::move(n).error());
    if (*n == 0) {
      (void)::shutdown(destination.get(), SHUT_WR);
      return Ok{};
    }
    if (auto sent = send_all(destination.get(), buf, *n); !sent) return sent;
  }
}

Status<Error> pump(Fd& source, Fd& destination) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return copy_through_buffer(source, destination);
  Fd pipe_out(p[0]), pipe_in(p[1]);
  // A larger pipe moves more per call; when the user's pipe quota refuses it, the default stays.
  (void)::fcntl(pipe_in.get(), F_SETPIPE_SZ, static_cast<int>(PUMP_PIPE_SIZE));
  bool moved_any = false;
  for (;;) {
    ssize_t n = ::splice(source.get(), nullptr, pipe_in.get(), nullptr, PUMP_PIPE_SIZE, SPLICE_F_MOVE);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && !moved_any) return copy_through_buffer(source, destination);
      return unexpected(Error::from_errno(errno));
    }
    if (n == 0) {
      (void)::shutdown(destination.get(), SHUT_WR);
      return Ok{};
    }
    moved_any = true;
    // Empty the pipe before reading more, so nothing is left in it at end of input.
    while (n > 0) {
      ssize_t m = ::splice(pipe_out.get(), nullptr, destination.get(), nullptr, static_cast<size_t>(n),
                           SPLICE_F_MOVE);
      if (m < 0) {
        if (errno == EINTR) continue;
        return unexpected(Error::from_errno(errno));
      }
      if (m == 0) return unexpected(Error("failed to write whole buffer"));
      n -= m;
    }
  }
}

void tunnel(Fd client, Fd upstream) {
  auto client_dup = client.duplicate();
  if (!client_dup) return;
  auto upstream_dup = upstream.duplicate();
  if (!upstream_dup) return;
  (void)spawn_detached("proxy-pump-c2u", [src = std::move(client), dst = std::move(*upstream_dup)]() mutable {
    (void)pump(src, dst);
  });
  (void)spawn_detached("proxy-pump-u2c", [src = std::move(upstream), dst = std::move(*client_dup)]() mutable {
    (void)pump(src, dst);
  });
}

// One client connection up to the start of its tunnel. An error return ends the connection with
// the debug event; the fixed replies are outcomes, not errors.
Status<Error> serve(Fd& client, const Shared& shared) {
  const ProxyOptions& opt = shared.options;
  if (auto r = set_io_timeouts(client.get(), opt.client_timeout); !r) return r;
  auto reader_fd = client.duplicate();
  if (!reader_fd) return unexpected(std::move(reader_fd).error());
  LineReader reader(reader_fd->get());

  std::string line;
  if (auto r = reader.read_line(line); !r) return r;
  if (line.empty()) return unexpected(Error("client closed before sending request"));
  SANDBOX_LOG(log::Level::Debug, kLogTarget, "proxy got request",
              log::display("request_line", printable(trim_unicode_space_end(line))));

  auto pieces = split_unicode_space(line);
  if (pieces.size() < 2) return unexpected(Error("malformed request line"));
  if (!is_connect_method(pieces[0])) {
    // Plain-HTTP proxy requests are refused before their headers are read.
    (void)send_all(client.get(), REPLY_405);
    return Ok{};
  }
  if (auto r = skip_request_headers(reader); !r) return r;

  auto target = parse_connect_target(pieces[1]);
  if (!target) return unexpected(Error("bad CONNECT target"));
  const auto& [host, port] = *target;

  if (!is_allowed(host, shared.list)) {
    SANDBOX_LOG(log::Level::Warn, kLogTarget, "proxy DENIED", log::text("host", host),
                log::num("port", static_cast<unsigned>(port)));
    (void)send_all(client.get(), forbidden_reply(host));
    return Ok{};
  }
  SANDBOX_LOG(log::Level::Debug, kLogTarget, "proxy ALLOW, opening upstream", log::text("host", host),
              log::num("port", static_cast<unsigned>(port)));

  // The list is checked on the name as the request wrote it, not on what the name resolves to.
  auto addr = resolve_cached(host, port, *opt.cache, opt.resolver, opt.clock);
  if (!addr) return unexpected(std::move(addr).error());

  auto upstream = tcp_connect(*addr, opt.upstream_connect_timeout);
  if (!upstream) {
    SANDBOX_LOG(log::Level::Warn, kLogTarget,
                fmt::format("proxy upstream connect failed: {}", upstream.error().message()),
                log::text("host", host), log::num("port", static_cast<unsigned>(port)));
    (void)send_all(client.get(), REPLY_502);
    return Ok{};
  }

  if (auto r = send_all(client.get(), REPLY_200); !r) return r;
  // A client may send its first tunnel bytes (a TLS hello) right behind the blank line; those
  // already sit in the reader and would be lost if not passed on here.
  if (std::string_view early = reader.buffered(); !early.empty()) {
    if (auto r = send_all(upstream->get(), early); !r) return r;
  }
  // A tunnel may sit idle for long (a keep-alive connection, a long poll): the read timeout that
  // bounded the request would end only the client-to-upstream direction and leave later bytes
  // unforwarded. The write timeout stays, so a client that stops reading cannot hold a pump.
  if (auto r = set_read_timeout(client.get(), std::chrono::milliseconds(0)); !r) return r;
  tunnel(std::move(client), std::move(*upstream));
  return Ok{};
}

void handle_connection(Fd client, const Shared& shared) {
  auto r = serve(client, shared);
  client.reset();
  if (!r)
    SANDBOX_LOG(log::Level::Debug, kLogTarget, fmt::format("proxy connection ended: {}", r.error().message()));
}

void accept_loop(Fd listener, std::shared_ptr<const Shared> shared, std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (is_per_connection_accept_error(err)) continue;
      if (!stop->load())
        SANDBOX_LOG(log::Level::Warn, kLogTarget,
                    fmt::format("allow-list proxy accept failed: {}", Error::from_errno(err).message()));
      return;
    }
    Fd client(c);
    if (stop->load()) return;
    (void)spawn_detached("allow-list-proxy-conn", [client = std::move(client), shared]() mutable {
      handle_connection(std::move(client), *shared);
    });
  }
}

}  // namespace

std::string forbidden_reply(std::string_view host) {
  std::string body = fmt::format("{} is not in the sandbox network allow-list\n", host);
  return fmt::format(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

ProxyHandle::ProxyHandle(SocketAddr local_addr, std::shared_ptr<std::atomic<bool>> stop, std::thread accept_thread)
    : local_addr_(local_addr), stop_(std::move(stop)), accept_thread_(std::move(accept_thread)) {}

ProxyHandle::ProxyHandle(ProxyHandle&& o) noexcept
    : local_addr_(o.local_addr_), stop_(std::move(o.stop_)), accept_thread_(std::exchange(o.accept_thread_, std::nullopt)) {}

ProxyHandle& ProxyHandle::operator=(ProxyHandle&& o) noexcept {
  if (this != &o) {
    shutdown();
    local_addr_ = o.local_addr_;
    stop_ = std::move(o.stop_);
    accept_thread_ = std::exchange(o.accept_thread_, std::nullopt);
  }
  return *this;
}

void ProxyHandle::shutdown() {
  if (!stop_) return;
  stop_->store(true);
  // The accept thread sleeps in accept(2); a connection of our own wakes it to see the flag.
  (void)tcp_connect(local_addr_, SHUTDOWN_WAKE_TIMEOUT);
  if (accept_thread_) {
    accept_thread_->detach();
    accept_thread_.reset();
  }
  stop_.reset();
}

Result<ProxyHandle, Error> start_proxy(AllowList list) { return start_proxy(std::move(list), ProxyOptions{}); }

Result<ProxyHandle, Error> start_proxy(AllowList list, ProxyOptions options) {
  auto listener = tcp_listen(SocketAddr::v4_loopback(0), 128);
  if (!listener) return unexpected(std::move(listener).error());
  auto addr = local_address(listener->get());
  if (!addr) return unexpected(std::move(addr).error());

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<const Shared>(Shared{std::move(list), std::move(options)});
  try {
    std::thread t([listener = std::move(*listener), shared, stop]() mutable {
      enter_proxy_thread("allow-list-proxy");
      accept_loop(std::move(listener), std::move(shared), std::move(stop));
    });
    return ProxyHandle(*addr, std::move(stop), std::move(t));
  } catch (const std::system_error& e) {
    return unexpected(Error::from_errno(e.code().value()));
  }
}

}  // namespace sandbox::proxy
