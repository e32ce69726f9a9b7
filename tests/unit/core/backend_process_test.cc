// Process-level behaviour: the passthrough warning once per process, and the backends run by an
// unprivileged user (this binary re-run under setpriv with a test filter).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "backend_support.h"
#include "log/log.h"

namespace sandbox::core {
namespace {

using testing::ScratchDir;

// Runs only when re-executed by PassthroughWarning. It spawns twice, so a warning that was not
// limited to once per process would show up twice in the output.
TEST(PassthroughChild, TwoSpawns) {
  if (std::getenv("SANDBOX_PASSTHROUGH_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of PassthroughWarning";
  // Logging is set up from the environment here, so the SANDBOX_LOG that the parent passes to the
  // child takes effect.
  log::configure_from_env();
  PassthroughBackend backend;
  for (int i = 0; i < 2; ++i) {
    auto child = backend.spawn(testing::shell_spec("/", "true"));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child->wait().ok());
  }
  // Printed only after both spawns and waits succeed. std::endl flushes it, so the parent's
  // capture holds it even when stdout is a pipe.
  std::cout << "SPAWNED" << std::endl;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  // The search resumes one byte after each hit, so overlapping hits count: "aa" occurs 3 times in
  // "aaaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The same child runs twice. With default logging the warning must appear exactly once across both
// spawns; with SANDBOX_LOG=error it must not appear at all, and the spawns must still succeed.
TEST(PassthroughWarning, OncePerProcessWhateverTheFilter) {
  const std::string warning = "WARN backend=none: running without isolation. Do NOT use for untrusted code.";
  // The filter makes the re-run binary execute only the child test, and that test skips itself
  // unless the marker variable is set.
  const std::vector<std::string> argv = {testing::self_exe(), "--gtest_filter=PassthroughChild.TwoSpawns"};
  auto shown = testing::run_program(argv, {"SANDBOX_PASSTHROUGH_CHILD=1", "NO_COLOR=1"});
  EXPECT_EQ(count(shown.out, "SPAWNED"), 1) << shown.out;
  EXPECT_EQ(count(shown.out, warning), 1) << shown.out;
  auto filtered = testing::run_program(argv, {"SANDBOX_PASSTHROUGH_CHILD=1", "NO_COLOR=1", "SANDBOX_LOG=error"});
  EXPECT_EQ(count(filtered.out, "SPAWNED"), 1) << filtered.out;
  EXPECT_EQ(count(filtered.out, "running without isolation"), 0) << filtered.out;
}

TEST(Unprivileged, BackendsRunAsNobody) {
  // Only a root run can switch to uid and gid 65534 with setpriv, so any other run is skipped.
  if (!testing::running_as_root()) GTEST_SKIP() << "already unprivileged";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  const std::string exe = testing::self_exe();
  // The shell's $0 is the binary's path. This first checks that user 65534 can execute the binary
  // at all, for instance when it sits under a directory closed to that user.
  auto reach = testing::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/bin/sh", "-c", "test -x \"$0\"", exe},
                                    {"PATH=/usr/bin:/bin"});
  if (reach.code() != 0) GTEST_SKIP() << "the unit-test binary is not reachable for user 65534";
  // The re-run takes the backend suites and excludes the I386 ones. HOME points nowhere, and the
  // whole run is allowed 240 seconds.
  auto r = testing::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe,
                                 "--gtest_filter=Backends/*:UsernsLite*:Bubblewrap*:-*I386*"},
                                {"PATH=/usr/bin:/bin", "NO_COLOR=1", "HOME=/nonexistent"},
                                std::chrono::seconds(240));
  // On failure only the last 6000 bytes of stdout are shown, followed by all of stderr.
  EXPECT_EQ(r.code(), 0) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0) << r.err;
  // Both markers are checked as well, since the exit code alone does not show that tests ran and
  // none failed.
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos);
  EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos);
}

}  // namespace
}  // namespace sandbox::core

namespace sandbox::core {
namespace {

// A child that must outlive the thread that spawned it: a parent-death signal belongs to the
// spawning thread, and blocking-pool threads retire when idle.
class SpawningThread : public ::testing::TestWithParam<BackendKind> {};

// gtest parameter names may hold only letters, digits and underscores. UsernsLite is named
// explicitly, and the other kinds use backend_kind_name.
INSTANTIATE_TEST_SUITE_P(Backends, SpawningThread,
                         ::testing::Values(BackendKind::None, BackendKind::UsernsLite, BackendKind::Bubblewrap),
                         [](const auto& info) {
                           return std::string(info.param == BackendKind::UsernsLite ? "userns_lite"
                                                                                     : backend_kind_name(info.param));
                         });

TEST_P(SpawningThread, ChildOutlivesItsSpawningThread) {
  // With no bwrap on PATH, the Bubblewrap case is skipped.
  if (GetParam() == BackendKind::Bubblewrap && !find_bwrap()) GTEST_SKIP() << "no bwrap";
  ScratchDir dir;
  auto backend = testing::backend_of(GetParam());
  std::optional<SpawnedChild> child;
  // The thread is joined right after the spawn, so it has already exited long before the child's
  // one-second sleep ends. The child must still live to print "alive".
  std::thread([&] {
    auto r = backend->spawn(testing::shell_spec(dir.path(), "sleep 1; echo alive"));
    if (r.ok()) child.emplace(std::move(*r));
  }).join();
  ASSERT_TRUE(child.has_value());
  auto r = testing::finish(*child);
  EXPECT_EQ(r.out, "alive\n") << "status " << r.status << " " << r.err;
}

// The child side of ChildDiesWithTheServer: spawns, reports, then dies abruptly.
TEST(ServerDeathChild, SpawnAndDie) {
  // The marker serves as the sleep argument and also as a tag in the process's command line, which
  // lets the parent find the process in /proc.
  const char* marker = std::getenv("SANDBOX_SERVER_DEATH_CHILD");
  if (marker == nullptr) GTEST_SKIP() << "runs only as a child of ChildDiesWithTheServer";
  const char* kind = std::getenv("SANDBOX_SERVER_DEATH_KIND");
  // Any kind other than "bubblewrap" selects UsernsLite.
  auto backend = testing::backend_of(std::string(kind) == "bubblewrap" ? BackendKind::Bubblewrap : BackendKind::UsernsLite);
  ScratchDir dir;
  auto child = backend->spawn(testing::shell_spec(dir.path(), std::string("echo up; exec sleep ") + marker));
  ASSERT_TRUE(child.ok());
  // Reading one byte of "up" proves the sandboxed shell is running before this process kills
  // itself.
  UniqueFd out = child->take_stdout();
  char c;
  ASSERT_EQ(::read(out.get(), &c, 1), 1);
  // SPAWNED is flushed before the process kills itself with SIGKILL. That skips destructors and
  // every cleanup path, so only kernel-level ties to this process can end the sandboxed child.
  std::cout << "SPAWNED" << std::endl;
  ::kill(::getpid(), SIGKILL);
}

// /proc/<pid>/cmdline holds arguments separated and ended by NUL bytes, so "sleep 1000.43211"
// reads as "sleep\0" "1000.43211\0". /proc entries that are not processes read as empty and never
// match.
bool sleeping_with(const std::string& marker) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == "sleep" + std::string(1, '\0') + marker + std::string(1, '\0')) return true;
  }
  return false;
}

TEST(ServerDeath, SandboxedChildrenDieWithTheServer) {
  for (const char* kind : {"userns-lite", "bubblewrap"}) {
    if (std::string(kind) == "bubblewrap" && !find_bwrap()) continue;
    // The marker is "1000.", then this pid, then 1 for userns-lite or 2 for bubblewrap. For pid
    // 4321 that is "1000.43211", a sleep of about 1000 seconds that names a single process of a
    // single run.
    const std::string marker = "1000." + std::to_string(::getpid()) + (kind[0] == 'u' ? "1" : "2");
    auto r = testing::run_program({testing::self_exe(), "--gtest_filter=ServerDeathChild.SpawnAndDie"},
                                  {"SANDBOX_SERVER_DEATH_CHILD=" + marker, std::string("SANDBOX_SERVER_DEATH_KIND=") + kind,
                                   "PATH=/usr/bin:/bin", "NO_COLOR=1"});
    EXPECT_NE(r.out.find("SPAWNED"), std::string::npos) << kind << r.out << r.err;
    // The child must have ended by its own SIGKILL and not by a test failure.
    EXPECT_EQ(r.signal(), SIGKILL);
    bool gone = false;
    // The parent polls up to 100 times at 50 ms, about 5 seconds in all, for the sandboxed sleep
    // to vanish.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = !sleeping_with(marker);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << kind << ": the sandboxed process outlived the server";
  }
}

}  // namespace
}  // namespace sandbox::core
