#include "runtime/runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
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
  asio::io_context ctx(static_cast<int>(workers));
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
