#pragma once
// The pool for blocking work (spawning children, pipe pumps, waiting for children, file I/O).
//
// Threads start lazily, one per job when none is idle, up to max_threads; idle threads retire
// after a while. Jobs beyond the limit queue. A job that has started runs to its end even when
// whoever submitted it has gone away. Jobs must not throw.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include "runtime/asio.h"

namespace sandbox::runtime {

// A move-only void() callable (std::function needs copyable targets; completion handlers are not).
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design
  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

inline constexpr size_t kMaxBlockingThreads = 512;

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = kMaxBlockingThreads,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for every queued and running job to finish.
  ~BlockingPool();

  // Queues a job; never blocks.
  void post(Job job);

  // The process-wide pool.
  static BlockingPool& global();

  size_t threads_for_test() const;

 private:
  void worker();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs f() on the global blocking pool and resumes the calling coroutine on its own executor with
// the result. f runs to its end even if the awaiting coroutine is destroyed meanwhile.
//
// Name the job and pass it with std::move: GCC 12 destroys a lambda temporary that is written
// straight into the call of a coroutine from inside another coroutine twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value (for example sandbox::Ok) from blocking jobs");
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [executor](auto handler, F fn) mutable {
        auto work = asio::make_work_guard(executor);
        BlockingPool::global().post(
            [h = std::move(handler), fn = std::move(fn), work = std::move(work), executor]() mutable {
              R result = fn();
              asio::post(executor, [h = std::move(h), r = std::move(result)]() mutable {
                std::move(h)(std::move(r));
              });
            });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace sandbox::runtime
