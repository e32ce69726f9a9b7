// The floor under one Execute: the same sandboxed `sh -c true` started directly through the
// backend (spawn, wait, release), with no RPC, channel or pumps. Prints latency percentiles.
// Usage: execute_spawn_bench BACKEND [COUNT] [WORK_DIR]   (BACKEND: bubblewrap, userns-lite, none)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/seccomp.h"
#include "core/backend/selection.h"
#include "core/backend/types.h"

using namespace sandbox;

// Exits 2 when no backend name is given; COUNT defaults to 200 and WORK_DIR to /tmp.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BACKEND [COUNT] [WORK_DIR]\n", argv[0]);
    return 2;
  }
  std::string name = argv[1];
  int count = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string work = argc > 3 ? argv[3] : "/tmp";
  // Any name other than the two sandboxing backends, including a misspelt one, selects
  // BackendKind::None.
  core::BackendKind kind = name == "bubblewrap"    ? core::BackendKind::Bubblewrap
                           : name == "userns-lite" ? core::BackendKind::UsernsLite
                                                   : core::BackendKind::None;
  (void)core::seccomp_filter();
  auto backend = core::make_backend(kind, core::find_bwrap());
  // A backend that fails its probe is reported and the program exits 0, so a host without it does
  // not count as a failure.
  if (auto p = backend->probe(); !p) {
    std::printf("%s: not available here: %s\n", name.c_str(), p.error().text().c_str());
    return 0;
  }
  core::ExecSpec spec;
  spec.working_dir = work;
  spec.host_work_dir = work;
  spec.command = core::ExecCommand{core::ExecCommand::Shell{"true"}};
  spec.timeout = core::Timeout{300, 0};
  spec.limits = core::ResourceLimits{1ull << 30, 256ull << 20, 4000, 0};
  spec.capture_stdout = true;
  spec.capture_stderr = true;

  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    {
      auto child = backend->spawn(spec);
      if (!child) {
        std::fprintf(stderr, "spawn: %s\n", child.error().text().c_str());
        return 1;
      }
      (void)child->wait();
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank on the sorted samples: with 200 runs, p50, p90 and p99 read indexes 100, 180 and
  // 198, and the min caps the index at the last sample.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf("%-12s direct spawn   n=%d  p50=%.2f ms  p90=%.2f ms  p99=%.2f ms\n", name.c_str(), count, pct(0.5),
              pct(0.9), pct(0.99));
  return 0;
}
