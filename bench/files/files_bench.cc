// Benchmarks of the file-transfer building blocks. Everything is written under a private mkdtemp
// directory in /tmp that is removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "service/atomic_file.h"
#include "service/config.h"
#include "service/fetch.h"
#include "service/paths.h"
#include "service/url.h"

namespace sb = sandbox::service;
namespace asio = sandbox::asio;

namespace {

// Creates the scratch directory on the first call only; the static local keeps the mkdtemp result
// for every benchmark and for Cleanup.
const std::string& scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/sandbox-bench-files-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    return std::string(p != nullptr ? p : "/tmp");
  }();
  return dir;
}

// A global whose destructor runs at program exit, after BENCHMARK_MAIN returns, and deletes
// everything the benchmarks wrote; the error_code overload keeps a failed removal from throwing.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
  }
} cleanup;

// Runs one coroutine to completion on a private io_context: co_spawn queues it, run returns once
// no work is left, and the result is moved out of the optional that the coroutine filled.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  ctx.run();
  return std::move(*out);
}

void BM_NormalizePath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sb::normalize_path("/work/./a//b/c/../d/e/f/g/"));
}
BENCHMARK(BM_NormalizePath);

void BM_ResolveFetchTarget(benchmark::State& state) {
  // The directory chain is made once, outside the timed loop; the file itself is never created,
  // and only its path is resolved.
  std::string root = scratch() + "/resolve";
  std::filesystem::create_directories(root + "/a/b/c/d/e/f");
  std::string target = root + "/a/b/c/d/e/f/file";
  for (auto _ : state) benchmark::DoNotOptimize(sb::resolve_fetch_target(target, root));
}
BENCHMARK(BM_ResolveFetchTarget);

void BM_ParseUrl(benchmark::State& state) {
  const char* inputs[] = {"https://Example.COM:443/a/b/../c?q=1#f", "file:///tmp/some%20dir/file.txt",
                          "http://[::1]:8080/x"};
  // Arg 0, 1 or 2 picks the input: a mixed-case host with a port, dot segments, a query and a
  // fragment; a file URL with a percent escape; or an IPv6 literal with a port.
  const char* input = inputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(sb::parse_url(input));
}
BENCHMARK(BM_ParseUrl)->Arg(0)->Arg(1)->Arg(2);

// Dominated by the two fsyncs (file and directory) that make a reported write durable.
void BM_WriteFileAtomic(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  std::string target = scratch() + "/write-target";
  for (auto _ : state) {
    // The same target is overwritten on each iteration; a failure marks the benchmark skipped with
    // the error text instead of aborting the run.
    auto r = sb::write_temp_and_persist(target, data, 0644, true);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Real time rather than CPU time, since waiting on fsync costs wall time while the process sits
// blocked.
BENCHMARK(BM_WriteFileAtomic)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

void BM_ReadFileCapped(benchmark::State& state) {
  std::string path = scratch() + "/read-source-" + std::to_string(state.range(0));
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before timing starts; the size in the name keeps each Arg's file apart.
  std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(state.range(0)), 'r');
  for (auto _ : state) benchmark::DoNotOptimize(sb::read_file_capped(path, sb::kNoCap));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadFileCapped)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

// A 64 MiB local source streamed into the fetch root: memory stays at one chunk.
void BM_FetchFileLocal(benchmark::State& state) {
  std::string src = scratch() + "/fetch-source";
  // 64u << 20 is 67,108,864 bytes, written once before the loop.
  std::ofstream(src, std::ios::binary) << std::string(64u << 20, 's');
  sb::ServerConfig config;
  config.fetch_root = scratch() + "/fetch-root";
  std::filesystem::create_directories(config.fetch_root);
  std::string uri = "file://" + src;
  std::string target = config.fetch_root + "/copy";
  for (auto _ : state) {
    auto r = run_sync(sb::fetch_file_body(config, uri, target, 0, true));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_FetchFileLocal)->UseRealTime()->Unit(benchmark::kMillisecond);

// A tree of 10 directories with 20 small files each.
void BM_FetchDir(benchmark::State& state) {
  std::string src = scratch() + "/tree";
  for (int d = 0; d < 10; ++d) {
    std::filesystem::create_directories(src + "/d" + std::to_string(d));
    for (int f = 0; f < 20; ++f)
      std::ofstream(src + "/d" + std::to_string(d) + "/f" + std::to_string(f)) << std::string(1024, 'f');
  }
  sb::ServerConfig config;
  config.fetch_root = scratch() + "/dir-root";
  std::filesystem::create_directories(config.fetch_root);
  std::string uri = "file://" + src;
  std::string target = config.fetch_root + "/copy";
  for (auto _ : state) {
    auto r = run_sync(sb::fetch_dir_body(config, uri, target));
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  // 10 directories times 20 files gives 200 files copied per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_FetchDir)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
