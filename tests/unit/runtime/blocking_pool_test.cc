#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "util/result.h"

namespace sandbox::runtime {
namespace {

TEST(BlockingPool, RunsJobsConcurrentlyUpToTheLimit) {
  BlockingPool pool(4, std::chrono::milliseconds(50));
  std::latch started(4);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&] {
      started.count_down();
      release.wait();
      done++;
    });
  }
  started.wait();  // four run at once even though they block
  EXPECT_EQ(pool.threads_for_test(), 4u);
  release.count_down();
  while (done.load() < 6) std::this_thread::yield();
}

TEST(BlockingPool, IdleThreadsRetire) {
  BlockingPool pool(8, std::chrono::milliseconds(20));
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  while (!ran.load()) std::this_thread::yield();
  for (int i = 0; i < 200 && pool.threads_for_test() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.threads_for_test(), 0u);
}

TEST(BlockingPool, SpawnBlockingResumesOnTheCallersExecutor) {
  asio::io_context ctx;
  std::thread::id io_thread;
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  int value = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        value = co_await spawn_blocking([&] {
          job_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_thread = std::this_thread::get_id();
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

}  // namespace
}  // namespace sandbox::runtime
