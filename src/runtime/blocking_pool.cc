#include "runtime/blocking_pool.h"

#include <system_error>
#include <thread>

namespace sandbox::runtime {

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

BlockingPool& BlockingPool::global() {
  // Never destroyed: jobs may still run while static destructors do.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

size_t BlockingPool::threads_for_test() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  // When the system refuses a thread (thread or memory limits), the job stays queued for a running
  // thread, or for the thread that a later post starts, and the count is not raised: counted, a
  // refused thread would keep new threads from starting for good and hang the destructor. Nothing
  // is thrown, as the caller (an asynchronous initiation) cannot take its job back.
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    cv_.notify_one();
    return;
  }
  ++threads_;  // under the lock: the new thread cannot run before it is counted
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = Job();  // release captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle for too long: retire
  }
  --threads_;
  if (threads_ == 0) done_cv_.notify_all();
}

}  // namespace sandbox::runtime
