// HTTP/1.1 with keep-alive: Beast parses requests; responses are written by hand (Content-Length
// when the call knows its size up front, chunked otherwise). While a response is pending the
// socket is watched for readability, so a client that goes away is noticed even when the call has
// nothing to send, and its call (with any stream behind it) is dropped at once.

#include <sys/socket.h>

#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "rpc/transport.h"

namespace sandbox::rpc {
namespace {

using asio::ip::tcp;
namespace http = boost::beast::http;

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// State shared with the readability watcher, whose completion may run after the response ends.
struct Watch {
  explicit Watch(asio::any_io_executor strand) : ev(strand) {}
  StrandEvent ev;
  bool active = false;
  bool gone = false;
  // The client already sent more (a pipelined request): readability says nothing more until that
  // is read, so watching again would complete at once, over and over.
  bool readable = false;
};

void start_watch(tcp::socket& sock, const std::shared_ptr<Watch>& w) {
  w->active = true;
  int fd = sock.native_handle();
  sock.async_wait(tcp::socket::wait_read, [w, fd](boost::system::error_code ec) {
    w->active = false;
    if (!ec) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      // 0: orderly close; an error other than "nothing yet": reset. Data: a pipelined request,
      // which is read after this response.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) w->gone = true;
      if (n > 0) w->readable = true;
    } else if (ec != asio::error::operation_aborted) {
      w->gone = true;
    }
    w->ev.set();
  });
}

asio::awaitable<bool> write_all(tcp::socket& sock, std::string& out) {
  if (out.empty()) co_return true;
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  out.clear();
  co_return !ec;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Sends one call's response; false when the connection must close. A response to HEAD carries
// the head alone.
asio::awaitable<bool> respond(tcp::socket& sock, Call& call, bool keep_alive, bool head_only) {
  auto w = std::make_shared<Watch>(sock.get_executor());
  auto strand = sock.get_executor();
  std::weak_ptr<Watch> weak = w;
  runtime::Waker waker = [weak, strand]() {
    asio::post(strand, [weak]() {
      if (auto p = weak.lock()) p->ev.set();
    });
  };
  std::string out;
  bool chunked = false;
  bool ok = true;
  for (;;) {
    ResponseEvent ev = call.poll(waker);
    if (ev.kind == ResponseEvent::Kind::Pending) {
      if (!co_await write_all(sock, out)) {
        ok = false;
        break;
      }
      if (w->gone) {
        ok = false;
        break;
      }
      if (!w->active && !w->readable) start_watch(sock, w);
      co_await w->ev.wait();
      if (w->gone) {
        ok = false;
        break;
      }
      continue;
    }
    if (ev.kind == ResponseEvent::Kind::Head) {
      out += fmt::format("HTTP/1.1 {} {}\r\n", ev.status, reason(ev.status));
      for (const auto& [k, v] : ev.headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
      }
      if (ev.content_length) {
        out += fmt::format("content-length: {}\r\n", *ev.content_length);
      } else if (ev.end_stream) {
        out += "content-length: 0\r\n";
      } else {
        chunked = true;
        out += "transfer-encoding: chunked\r\n";
      }
      if (!keep_alive) out += "connection: close\r\n";
      out += "\r\n";
      if (ev.end_stream || head_only) break;
      continue;
    }
    if (ev.kind == ResponseEvent::Kind::Data) {
      if (ev.data.empty()) continue;
      if (chunked) {
        out += fmt::format("{:x}\r\n", ev.data.size());
        out += ev.data;
        out += "\r\n";
      } else {
        out += ev.data;
      }
      if (out.size() >= 64 * 1024 && !co_await write_all(sock, out)) {
        ok = false;
        break;
      }
      continue;
    }
    // End, or trailers (which HTTP/1.1 responses of this layer never carry).
    if (chunked) out += "0\r\n\r\n";
    break;
  }
  if (ok) ok = co_await write_all(sock, out);
  if (w->active) {
    boost::system::error_code ec;
    sock.cancel(ec);
    while (w->active) co_await w->ev.wait();
  }
  co_return ok && !w->gone;
}

// Closes after a refused oversized body: our side is shut down first and what the client still
// sends is read and discarded for a short while, so the kernel does not answer the unread bytes
// with a reset that would destroy the response before the client has read it.
asio::awaitable<void> linger_close(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(sock.get_executor());
  timer.expires_after(std::chrono::seconds(2));
  timer.async_wait([&sock](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      sock.cancel(ignored);
    }
  });
  std::vector<char> sink(64 * 1024);
  for (;;) {
    co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  timer.cancel();
  sock.close(ec);
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket sock, std::string initial, std::shared_ptr<const Router> router,
                                  asio::any_io_executor io) {
  boost::beast::flat_buffer buf;
  {
    auto mb = buf.prepare(initial.size());
    std::memcpy(mb.data(), initial.data(), initial.size());
    buf.commit(initial.size());
  }
  const uint64_t limit = router->limits().body_limit;
  auto strand = sock.get_executor();
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderListBytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    co_await http::async_read_header(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string reply;
      if (ec == http::error::header_limit) {
        reply = kHeadersTooLarge;
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        reply = kBadRequest;
      }
      if (!reply.empty()) co_await write_all(sock, reply);
      co_return;
    }

    auto& req = parser.get();
    RequestHead head;
    head.http_major = 1;
    head.method = std::string(req.method_string());
    head.path = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      head.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    bool keep_alive = req.keep_alive();
    const bool head_only = head.method == "HEAD";

    bool too_large = false;
    if (auto len = parser.content_length(); len && *len > limit) {
      too_large = true;
    } else {
      if (limit != UINT64_MAX) parser.body_limit(limit);
      if (!parser.is_done()) {
        if (const std::string* expect = head.header("expect"); expect && *expect == "100-continue") {
          std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await write_all(sock, cont)) co_return;
        }
        co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          too_large = true;
        } else if (ec) {
          std::string reply(kBadRequest);
          if (ec != http::error::partial_message && ec != asio::error::eof) co_await write_all(sock, reply);
          co_return;
        }
      }
    }
    // An unread remainder of an oversized body would be taken for the next request.
    if (too_large) keep_alive = false;

    std::string body = too_large ? std::string() : std::move(parser.get().body());
    auto call = router->start(std::move(head), std::move(body), too_large, io, strand);
    bool ok = co_await respond(sock, *call, keep_alive, head_only);
    call.reset();
    if (ok && too_large) {
      co_await linger_close(sock);
      co_return;
    }
    if (!ok || !keep_alive) {
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

}  // namespace sandbox::rpc
