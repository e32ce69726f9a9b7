// Cleartext HTTP/2 (prior knowledge) with nghttp2's server session, driven from the Asio socket:
// bytes read go to nghttp2_session_mem_recv, bytes nghttp2 wants to send come from
// nghttp2_session_mem_send. Response bodies use data providers that pull the call only when
// nghttp2 can send (flow control has room) and return NGHTTP2_ERR_DEFERRED while the call has
// nothing; the call's waker resumes them.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "rpc/transport.h"

namespace sandbox::rpc {
namespace {

using asio::ip::tcp;

// Per-stream state. The request head and body accumulate until END_STREAM, or an oversized body,
// starts the call; from then on the fields below `call` drive the response side.
struct H2Stream {
  explicit H2Stream(int32_t i) : id(i) { head.http_major = 2; }
  int32_t id;
  RequestHead head;
  // Running HTTP/2 header-list size of this request: name length plus value length plus 32 for
  // each field, compared with kMaxHeaderListBytes.
  size_t header_bytes = 0;
  std::string body;
  bool too_large = false;
  bool started = false;
  std::unique_ptr<Call> call;
  bool head_sent = false;
  // The part of the last Data event that did not fit into nghttp2's buffer; pending_off is how
  // much of it has been copied so far.
  std::string pending;
  size_t pending_off = 0;
  bool eof = false;
  // Set when read_body returned NGHTTP2_ERR_DEFERRED. on_wake resumes the data provider only while
  // this is set, then clears it.
  bool deferred = false;
  bool head_only = false;  // a HEAD request: the response has no body
};

// One HTTP/2 connection, held through shared_ptr by serve_http2 and the writer coroutine, and
// through weak_ptr by wakers. Every nghttp2 callback gets `this` as user data and runs inside feed
// or writer on the strand, so the session and streams_ are touched from one place at a time.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket s, std::shared_ptr<const Router> router, asio::any_io_executor io)
      : sock_(std::move(s)), router_(std::move(router)), io_(std::move(io)), strand_(sock_.get_executor()),
        write_ev_(strand_) {}

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Reads from the socket and feeds nghttp2 until an error or closed_. `initial` holds the bytes
  // already read before this connection was created, so they are fed before the first read. The
  // writer is spawned first and sends the SETTINGS queued by setup.
  asio::awaitable<void> run(std::string initial) {
    if (!setup()) co_return;
    auto self = shared_from_this();
    asio::co_spawn(strand_, writer(self), asio::detached);
    bool ok = feed(reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
    std::vector<uint8_t> buf(16 * 1024);
    while (ok && !closed_) {
      boost::system::error_code ec;
      size_t n = co_await sock_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closed_) break;
      ok = feed(buf.data(), n);
    }
    if (!ok) {
      // A protocol error: let the writer send the GOAWAY nghttp2 queued, then close.
      write_ev_.set();
      co_return;
    }
    // End of input or a read error: closing the socket and setting write_ev_ makes the writer
    // stop, since closed_ is now set.
    shutdown();
  }

 private:
  // Registers the callbacks, creates a server session with `this` as user data, and queues
  // SETTINGS: at most 100 concurrent streams and the header list limit.
  bool setup() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The peer's header block is bounded by our own count in on_header.
    nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderListBytes);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // Reset so that the destructor and feed never use a session that failed to be created.
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    return true;
  }

  // Feeds received bytes to nghttp2; false on a connection error.
  bool feed(const uint8_t* data, size_t len) {
    if (session_ == nullptr) return false;
    if (len > 0) {
      ssize_t rv = nghttp2_session_mem_recv(session_, data, len);
      if (rv < 0) {
        // A client that did not start with the HTTP/2 preface gets nothing back: closed_ makes the
        // writer stop without sending. Any other error still wakes the writer to send what nghttp2
        // queued.
        if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) closed_ = true;
        write_ev_.set();
        return false;
      }
    }
    // Processing input may queue frames (SETTINGS ack, WINDOW_UPDATE, responses started by
    // callbacks), so the writer is woken after every feed.
    write_ev_.set();
    return true;
  }

  // Reached from both run and writer. A second call finds the socket already closed and streams_
  // empty.
  void shutdown() {
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
    // Dropping the calls releases their streams and wakes their producers.
    streams_.clear();
    write_ev_.set();
  }

  // Drains nghttp2_session_mem_send into `out`, writes it and repeats. When nothing is queued it
  // waits on write_ev_. It stops on a write error, a send error, closed_, or a session that wants
  // neither to read nor to write, and then shuts the connection down, which also ends run's
  // pending read.
  static asio::awaitable<void> writer(std::shared_ptr<H2Connection> self) {
    std::string out;
    for (;;) {
      if (self->closed_ || self->session_ == nullptr) break;
      out.clear();
      for (;;) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->session_, &p);
        if (n < 0) {
          self->closed_ = true;
          break;
        }
        if (n == 0) break;
        // Each chunk is copied at once, before the next mem_send call hands out another pointer.
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        // Caps one socket write at about 64 KiB; the chunk that crosses the mark is kept whole, so
        // `out` may go past it.
        if (out.size() >= 64 * 1024) break;
      }
      if (!out.empty()) {
        boost::system::error_code ec;
        co_await asio::async_write(self->sock_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      if (self->closed_) break;
      if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) break;
      co_await self->write_ev_.wait();
    }
    self->shutdown();
  }

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The waker may run on any thread. Posting to the strand keeps all session access there, and the
  // weak_ptr makes a wake after the connection is gone do nothing.
  runtime::Waker waker_for(int32_t id) {
    std::weak_ptr<H2Connection> weak = weak_from_this();
    auto strand = strand_;
    return [weak, strand, id]() {
      asio::post(strand, [weak, id]() {
        if (auto self = weak.lock()) self->on_wake(id);
      });
    };
  }

  // The stream is looked up by id again because it may have closed since the waker was made.
  // Before the head is sent, the call is polled for its head; after that, only a paused data
  // provider is resumed.
  void on_wake(int32_t id) {
    if (closed_ || session_ == nullptr) return;
    H2Stream* st = find(id);
    if (st == nullptr || !st->call) return;
    if (!st->head_sent) {
      try_respond(st);
    } else if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
    write_ev_.set();
  }

  // `started` keeps on_header, on_data_chunk and on_frame_recv away from the moved-from head and
  // body, and stops a second start.
  void start_call(H2Stream* st) {
    st->started = true;
    st->head_only = st->head.method == "HEAD";
    st->call = router_->start(std::move(st->head), std::move(st->body), st->too_large, io_, strand_);
    st->body = std::string();
    try_respond(st);
  }

  // The entries borrow the strings of `h`, so `h` must stay alive until nghttp2 has taken them;
  // try_respond keeps both alive across the submit call.
  static std::vector<nghttp2_nv> make_nv(const std::vector<std::pair<std::string, std::string>>& h) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(h.size());
    for (const auto& [k, v] : h) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }

  // Turns the call's head into a HEADERS frame with :status first, followed by the call's headers
  // and content-length.
  void try_respond(H2Stream* st) {
    ResponseEvent ev = st->call->poll(waker_for(st->id));
    if (ev.kind != ResponseEvent::Kind::Head) return;  // Pending: the waker brings us back
    Headers h;
    h.reserve(ev.headers.size() + 2);
    h.emplace_back(":status", std::to_string(ev.status));
    for (auto& kv : ev.headers) h.push_back(std::move(kv));
    if (ev.content_length) h.emplace_back("content-length", std::to_string(*ev.content_length));
    auto nv = make_nv(h);
    st->head_sent = true;
    // Without a data provider the HEADERS frame itself ends the stream; for HEAD the call's body
    // is never polled.
    if (ev.end_stream || st->head_only) {
      nghttp2_submit_response(session_, st->id, nv.data(), nv.size(), nullptr);
      st->eof = true;
    } else {
      nghttp2_data_provider prd;
      // The stream is found by id in read_body, so the source pointer is unused.
      prd.source.ptr = nullptr;
      prd.read_callback = read_body;
      nghttp2_submit_response(session_, st->id, nv.data(), nv.size(), &prd);
    }
    write_ev_.set();
  }

  // Fills nghttp2's buffer from the leftover `pending` bytes first, then by polling the call.
  // Example: with length 16384 and 10000 bytes pending, it copies those, polls, and gets 20000
  // bytes; it then copies 6384 of them, leaves pending_off at 6384 and returns 16384.
  static ssize_t read_body(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* ud) {
    auto* self = static_cast<H2Connection*>(ud);
    H2Stream* st = self->find(id);
    if (st == nullptr || !st->call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t copied = 0;
    for (;;) {
      if (st->pending_off < st->pending.size()) {
        size_t n = std::min(length - copied, st->pending.size() - st->pending_off);
        std::memcpy(buf + copied, st->pending.data() + st->pending_off, n);
        copied += n;
        st->pending_off += n;
        if (st->pending_off == st->pending.size()) {
          st->pending.clear();
          st->pending_off = 0;
        }
        if (copied == length) return static_cast<ssize_t>(copied);
        continue;
      }
      // Checked only after `pending` is drained, so the last bytes go out before the EOF flag.
      if (st->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(copied);
      }
      ResponseEvent ev = st->call->poll(self->waker_for(id));
      switch (ev.kind) {
        case ResponseEvent::Kind::Data: st->pending = std::move(ev.data); st->pending_off = 0; continue;
        case ResponseEvent::Kind::Pending:
          // A partial buffer is sent now; the next read_body call polls again and defers if there
          // is still nothing.
          if (copied > 0) return static_cast<ssize_t>(copied);
          st->deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        case ResponseEvent::Kind::Trailers: {
          auto nv = make_nv(ev.headers);
          nghttp2_submit_trailer(session, id, nv.data(), nv.size());
          st->eof = true;
          *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
          return static_cast<ssize_t>(copied);
        }
        case ResponseEvent::Kind::End:
        case ResponseEvent::Kind::Head:
          st->eof = true;
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return static_cast<ssize_t>(copied);
      }
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Connection*>(ud);
    // Only request HEADERS create a stream. Trailer HEADERS of an existing stream have another
    // category and so never replace it.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->streams_[frame->hd.stream_id] = std::make_unique<H2Stream>(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<H2Connection*>(ud);
    H2Stream* st = self->find(frame->hd.stream_id);
    if (st == nullptr || st->started) return 0;  // trailers of a request carry nothing we use
    // Counted before the field is stored, so nothing past the limit is kept. Example: ":method"
    // and "POST" add 7 + 4 + 32 = 43.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kMaxHeaderListBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->head.method = v;
    } else if (n == ":path") {
      st->head.path = v;
    } else if (!n.empty() && n.front() != ':') {
      st->head.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<H2Connection*>(ud);
    H2Stream* st = self->find(id);
    if (st == nullptr || st->started || st->too_large) return 0;
    // Written as len > limit - min(size, limit) so that size + len cannot overflow. Example: with
    // limit 1000 and 900 bytes held, a 200-byte chunk gives 200 > 100 and is refused. With the
    // UINT64_MAX limit it never triggers.
    if (len > self->router_->limits().body_limit - std::min<uint64_t>(st->body.size(), self->router_->limits().body_limit)) {
      // Refuse at once; whatever else the client sends on this stream is discarded.
      st->too_large = true;
      st->body = std::string();
      self->start_call(st);
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Connection*>(ud);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // END_STREAM on HEADERS (no body) or on the last DATA frame starts the call. A stream
      // already started by an oversized body is skipped.
      H2Stream* st = self->find(frame->hd.stream_id);
      if (st != nullptr && !st->started) self->start_call(st);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* self = static_cast<H2Connection*>(ud);
    // Erasing destroys the H2Stream and its Call. Later wakes and read_body calls for this id find
    // no stream.
    self->streams_.erase(id);
    return 0;
  }

  tcp::socket sock_;
  std::shared_ptr<const Router> router_;
  asio::any_io_executor io_;
  asio::any_io_executor strand_;
  // Set whenever nghttp2 may have frames to send; the writer waits on it.
  StrandEvent write_ev_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  // Once set, it stops the read loop, the writer and on_wake.
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string initial, std::shared_ptr<const Router> router,
                                  asio::any_io_executor io) {
  // Created through make_shared because run, writer and waker_for rely on shared_from_this and
  // weak_from_this.
  auto conn = std::make_shared<H2Connection>(std::move(socket), std::move(router), std::move(io));
  co_await conn->run(std::move(initial));
}

}  // namespace sandbox::rpc
