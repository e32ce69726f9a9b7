/*
 * Tests for BlockingPool, which runs posted jobs on up to a set number of threads, and for
 * spawn_blocking, which runs a job on the pool from a coroutine. They check that blocked jobs
 * still run side by side up to the limit and that idle threads go away. They also check that a
 * refused thread start leaves the job queued and the pool usable, and which thread the coroutine
 * resumes on.
 */
#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Six jobs run against a limit of four: the first four block on release, so the other two wait
  // in the queue until it opens.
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
  // Polls for up to 2 seconds, 200 times 10 ms, for the only thread to retire.
  for (int i = 0; i < 200 && pool.threads_for_test() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.threads_for_test(), 0u);
}

// In a child limited to its own process, so that no thread can start: the job must stay queued
// without an exception or a leaked thread count, and run once a thread can start again.
TEST(BlockingPool, RefusedThreadLeavesThePoolUsable) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // RLIMIT_NPROC counts processes of the real user and does not bind a privileged process, so
    // the child first drops to an unprivileged id; exit codes from 77 up mean this setup failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    rlimit limits{};
    if (::getrlimit(RLIMIT_NPROC, &limits) != 0) ::_exit(80);
    // A soft limit of 1 leaves no room for a new thread while keeping the hard limit, so the old
    // limit can be restored later.
    rlimit one{1, limits.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(78);
    {
      BlockingPool pool(4, std::chrono::milliseconds(50));
      std::atomic<int> ran{0};
      try {
        pool.post([&] { ran++; });
      } catch (...) {
        ::_exit(10);
      }
      if (pool.threads_for_test() != 0) ::_exit(11);
      if (::setrlimit(RLIMIT_NPROC, &limits) != 0) ::_exit(79);
      pool.post([&] { ran++; });
      // Waits up to 5 seconds for both the queued job and the new one to run.
      for (int i = 0; i < 500 && ran.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ran.load() != 2) ::_exit(12);
    }
    ::_exit(0);
  }
  int status = 0;
  bool exited = false;
  // Polls with WNOHANG for up to 10 seconds, so a hung child is killed rather than blocking the
  // test.
  for (int i = 0; i < 1000 && !exited; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the pool hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 77) GTEST_SKIP() << "cannot drop to an unprivileged user here: " << WEXITSTATUS(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: post threw, 11: thread count leaked, 12: queued job never ran";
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
        // spawn_blocking runs the lambda on a pool thread and hands its return value back to the
        // coroutine.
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
