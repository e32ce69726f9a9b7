#pragma once
// A bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = runtime::make_channel<Item>(16);
//
// Senders are copyable; each copy counts as a sender. Three ways to send:
//   - blocking_send(item): for plain threads (the blocking pool); waits for room.
//   - co_await send(item):  for coroutines; suspends until there is room.
//   - try_send(item):       never waits.
// Every send fails at once (returns false, the item is dropped) once the receiver is gone, and a
// sender waiting for room is released with failure when the receiver goes away.
//
// The receiver is move-only. poll_recv(waker) never waits: it returns an item, the end (every sender
// gone and nothing queued), or pending after arranging for waker() to be called once, from
// whichever thread makes progress possible. co_await recv() is the coroutine form. Items come out in
// the order they were queued. Destroying the receiver closes the channel.
//
// Thread-safety: any thread may use a sender; the receiver is used by one thread at a time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/asio.h"

namespace sandbox::runtime {

using Waker = std::function<void()>;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::condition_variable room;  // blocking senders wait here
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
  Waker recv_waker;                // at most one: there is one receiver
  std::vector<Waker> send_wakers;  // coroutine senders waiting for room

  // Called with mu held; the wakers run after the lock is released.
  void take_send_wakers(std::vector<Waker>& out) {
    out.swap(send_wakers);
    send_wakers.clear();
  }
};

// Resumes a suspended coroutine's handler on its own executor; shared so the waker stays copyable.
template <class Handler, class... Args>
Waker post_handler_waker(Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  return [h]() {
    auto ex = asio::get_associated_executor(*h);
    asio::post(ex, [h]() { (*h)(); });
  };
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Sender(const Sender& o) : s_(o.s_) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender early; the receiver sees the end once every sender is gone.
  void reset() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) {
        w = std::move(s_->recv_waker);
        s_->recv_waker = nullptr;
      }
    }
    if (w) w();
    s_.reset();
  }

  // True while the receiver exists (false for a sender that was reset).
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }

  // Queues the item if there is room; false when full or when the receiver is gone.
  bool try_send(T& item) { return push(item, /*wait=*/false) == Push::Sent; }

  // Waits on this thread for room. Never call it from a runtime worker thread.
  bool blocking_send(T item) { return push(item, /*wait=*/true) == Push::Sent; }

  // Suspends the coroutine until there is room; false when the receiver is gone.
  asio::awaitable<bool> send(T item) {
    for (;;) {
      Push r = push(item, false);
      if (r == Push::Sent) co_return true;
      if (r == Push::Closed) co_return false;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            Waker w = detail::post_handler_waker(std::move(handler));
            bool ready = false;
            {
              std::lock_guard lock(s_->mu);
              if (!s_->receiver_alive || s_->items.size() < s_->capacity) {
                ready = true;
              } else {
                s_->send_wakers.push_back(w);
              }
            }
            if (ready) w();
          },
          asio::use_awaitable);
    }
  }

 private:
  enum class Push { Sent, Full, Closed };

  Push push(T& item, bool wait) {
    if (!s_) return Push::Closed;
    Waker w;
    {
      std::unique_lock lock(s_->mu);
      if (wait) {
        s_->room.wait(lock, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
      }
      if (!s_->receiver_alive) return Push::Closed;
      if (s_->items.size() >= s_->capacity) return Push::Full;
      s_->items.push_back(std::move(item));
      w = std::move(s_->recv_waker);
      s_->recv_waker = nullptr;
    }
    if (w) w();
    return Push::Sent;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  // What poll_recv found.
  enum class State { Item, Pending, End };
  struct Poll {
    State state;
    std::optional<T> item;  // set for State::Item
  };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the next item without waiting. When nothing is queued and senders remain, stores `waker`
  // (replacing an earlier one) and returns Pending; the waker then runs once, when an item arrives
  // or the last sender goes.
  Poll poll_recv(Waker waker) {
    std::vector<Waker> wake;
    Poll out{State::Pending, std::nullopt};
    {
      std::lock_guard lock(s_->mu);
      if (!s_->items.empty()) {
        out = Poll{State::Item, std::move(s_->items.front())};
        s_->items.pop_front();
        s_->take_send_wakers(wake);
        s_->room.notify_one();
      } else if (s_->senders == 0) {
        out.state = State::End;
      } else {
        s_->recv_waker = std::move(waker);
      }
    }
    for (auto& w : wake) w();
    return out;
  }

  // Coroutine form: the next item, or nullopt at the end.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      Poll p = poll_recv(nullptr);
      if (p.state == State::Item) co_return std::move(p.item);
      if (p.state == State::End) co_return std::nullopt;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            Waker w = detail::post_handler_waker(std::move(handler));
            bool ready = false;
            {
              std::lock_guard lock(s_->mu);
              if (!s_->items.empty() || s_->senders == 0) {
                ready = true;
              } else {
                s_->recv_waker = w;
              }
            }
            if (ready) w();
          },
          asio::use_awaitable);
    }
  }

  // Closes the channel: queued items are dropped and every sender fails from now on.
  void close() {
    if (!s_) return;
    std::vector<Waker> wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->recv_waker = nullptr;
      s_->take_send_wakers(wake);
      s_->room.notify_all();
    }
    for (auto& w : wake) w();
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace sandbox::runtime
