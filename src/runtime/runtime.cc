#include "runtime/runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace sandbox::runtime {

std::optional<size_t> worker_count_from_env(std::string* problem) {
  const char* v = std::getenv(kWorkerThreadsVar);
  if (v == nullptr) {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }
  std::string text(v);
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    *problem = fmt::format("{} must be a positive integer, got {:?}", kWorkerThreadsVar, text);
    return std::nullopt;
  }
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || n == 0 || n > 65536) {
    *problem = fmt::format("{} must be a positive integer of at most 65536, got {}", kWorkerThreadsVar, text);
    return std::nullopt;
  }
  return static_cast<size_t>(n);
}

int run_on_runtime(size_t workers, asio::awaitable<int> (*main_task)(asio::io_context&)) {
  // The I/O and timer driver (epoll, eventfd, timerfd) is made here, before anything runs, not
  // lazily by the first socket: when it cannot be made (no descriptor left) start-up ends as a
  // runtime that could not be built, before the start-up task has logged anything.
  std::optional<asio::io_context> runtime_ctx;
  try {
    runtime_ctx.emplace(static_cast<int>(workers));
    asio::steady_timer drivers(*runtime_ctx);
  } catch (const std::exception& e) {
    std::string msg = fmt::format("fatal: Failed building the Runtime: {}\n", e.what());
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    return 101;
  }
  asio::io_context& ctx = *runtime_ctx;
  auto guard = asio::make_work_guard(ctx);
  std::promise<int> result;
  asio::co_spawn(ctx, main_task(ctx), [&](std::exception_ptr e, int rc) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::string msg = fmt::format("fatal: the start-up task failed: {}\n", ex.what());
        (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      } catch (...) {
      }
      rc = 101;
    }
    result.set_value(rc);
  });
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([&ctx] { ctx.run(); });
    } catch (const std::system_error& e) {
      std::string msg = fmt::format("fatal: failed to spawn worker thread: {}\n", e.what());
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      std::_Exit(101);
    }
  }
  int rc = result.get_future().get();
  // The server never returns from serving; reaching here means start-up failed. The workers are
  // stopped and joined before the io_context they run goes out of scope: leaving them running
  // on a destroyed context crashes the exit that should report the failure.
  ctx.stop();
  for (auto& t : threads) t.join();
  return rc;
}

}  // namespace sandbox::runtime
