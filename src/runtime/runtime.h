#pragma once
// The multi-threaded asynchronous runtime: one io_context run by N worker threads.

#include <cstddef>
#include <optional>
#include <string>

#include "runtime/asio.h"

namespace sandbox::runtime {

// Name of the variable that sets the number of worker threads.
inline constexpr const char* kWorkerThreadsVar = "SANDBOX_WORKER_THREADS";

// Worker count from SANDBOX_WORKER_THREADS (a positive integer) or one per available processor.
// On a bad value, returns nullopt and sets *problem to a description naming the variable.
std::optional<size_t> worker_count_from_env(std::string* problem);

// Runs `main_task` on an io_context driven by `workers` threads and returns its result once it
// completes. Exits the process with status 101 and a report on stderr when a thread cannot start.
int run_on_runtime(size_t workers, asio::awaitable<int> (*main_task)(asio::io_context&));

}  // namespace sandbox::runtime
