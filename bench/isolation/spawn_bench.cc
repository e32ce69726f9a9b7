// Spawn-to-exit time of one short command under each backend, next to the same command started
// directly by posix_spawn, unshare or bwrap. Report only: it prints numbers and never fails on them.
//
// Usage: isolation_spawn_bench [iterations]   (default 200)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/backend/bubblewrap.h"
#include "core/backend/passthrough.h"
#include "core/backend/seccomp.h"
#include "core/backend/selection.h"
#include "core/backend/userns_lite.h"

extern "C" char** environ;

namespace {

using namespace sandbox::core;
using Clock = std::chrono::steady_clock;

// When set, a run is timed only up to the moment the child has exec'd (spawn returned); the
// reaping happens outside the timed part. This isolates the start-up cost from the command's run.
bool g_start_only = false;
std::vector<pid_t> g_pending;
std::vector<SpawnedChild> g_pending_children;

void reap_pending() {
  for (pid_t p : g_pending) waitpid(p, nullptr, 0);
  g_pending.clear();
  for (auto& c : g_pending_children) (void)c.wait();
  g_pending_children.clear();
}


struct Stats {
  double median_us = 0;
  double mean_us = 0;
  double p90_us = 0;
  int failures = 0;
};

Stats summarise(std::vector<double> us, int failures) {
  Stats s;
  s.failures = failures;
  std::sort(us.begin(), us.end());
  s.median_us = us[us.size() / 2];
  s.p90_us = us[us.size() * 9 / 10];
  for (double v : us) s.mean_us += v;
  s.mean_us /= static_cast<double>(us.size());
  return s;
}

// Alternates the two, so a change in the machine's load hits both alike.
std::pair<Stats, Stats> measure(int iterations, const std::function<bool()>& a, const std::function<bool()>& b) {
  std::vector<double> ua, ub;
  int fa = 0, fb = 0;
  a();  // warm caches (page cache, the seccomp program, the system path list)
  b();
  const auto time = [](const std::function<bool()>& f, std::vector<double>& out, int& failures) {
    auto t0 = Clock::now();
    if (!f()) ++failures;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  for (int i = 0; i < iterations; ++i) {
    time(a, ua, fa);
    reap_pending();
    time(b, ub, fb);
    reap_pending();
  }
  return {summarise(ua, fa), summarise(ub, fb)};
}

bool direct(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  if (g_start_only) {
    g_pending.push_back(pid);
    return true;
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool ours(const IsolationBackend& b, const ExecSpec& spec) {
  auto child = b.spawn(spec);
  if (!child.ok()) return false;
  if (g_start_only) {
    g_pending_children.push_back(std::move(*child));
    return true;
  }
  auto st = child->wait();
  return st.ok() && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

void row(const char* label, const std::pair<Stats, Stats>& both) {
  const Stats& mine = both.first;
  const Stats& theirs = both.second;
  std::printf("%-34s %10.0f %10.0f %10.0f   %10.0f %10.0f   %+9.0f  %s\n", label, mine.median_us, mine.p90_us,
              mine.mean_us, theirs.median_us, theirs.mean_us, mine.median_us - theirs.median_us,
              (mine.failures || theirs.failures) ? "FAILURES" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  seccomp_filter();  // as start-up does

  char tmpl[] = "/tmp/isolation-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);

  struct Command {
    const char* name;
    ExecCommand cmd;
    std::vector<std::string> argv;
  };
  const std::vector<Command> commands = {
      {"sh -c true", ExecCommand{ExecCommand::Shell{"true"}}, {"sh", "-c", "true"}},
      {"python3 -c pass", ExecCommand{ExecCommand::Interpreter{"python3", "pass"}}, {"python3", "-c", "pass"}},
  };

  std::printf("iterations: %d (times in microseconds)\n", iterations);
  std::printf("%-34s %10s %10s %10s   %10s %10s   %9s\n", "backend / command", "ours p50", "ours p90", "ours mean",
              "direct p50", "direct mean", "p50 diff");

  const auto bwrap = find_bwrap();
  for (int pass = 0; pass < 2; ++pass) {
  g_start_only = pass == 1;
  std::printf(g_start_only ? "-- until the child has exec'd (spawn returned)\n" : "-- until the child has exited and been reaped\n");
  for (const auto& c : commands) {
    ExecSpec spec;
    spec.working_dir = dir;
    spec.host_work_dir = dir;
    spec.command = c.cmd;
    spec.network = NetworkPolicy::blocked();
    spec.timeout = {30, 0};

    // none: the command itself, by posix_spawn with the same PATH lookup.
    {
      PassthroughBackend b;
      std::vector<std::string> d = c.argv;
      d[0] = "/usr/bin/" + d[0];
      row((std::string("none / ") + c.name).c_str(), measure(iterations, [&] { return ours(b, spec); }, [&] { return direct(d); }));
    }
    // userns-lite: unshare(1) making the same namespaces.
    {
      UsernsLiteBackend b;
      std::vector<std::string> d = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--uts", "--ipc",
                                    "--net",            "--"};
      d.push_back("/usr/bin/" + c.argv[0]);
      d.insert(d.end(), c.argv.begin() + 1, c.argv.end());
      row((std::string("userns-lite / ") + c.name).c_str(), measure(iterations, [&] { return ours(b, spec); }, [&] { return direct(d); }));
    }
    // bubblewrap: bwrap with the very argument list the backend builds.
    if (bwrap) {
      BubblewrapBackend b(bwrap);
      auto args = bwrap_arguments(spec, dir, system_ro_bind_paths());
      if (args.ok()) {
        std::vector<std::string> d = {*bwrap};
        d.insert(d.end(), args->begin(), args->end());
        row((std::string("bubblewrap / ") + c.name).c_str(), measure(iterations, [&] { return ours(b, spec); }, [&] { return direct(d); }));
      }
    } else {
      std::printf("bubblewrap: no bwrap on PATH\n");
    }
  }
  }
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}
