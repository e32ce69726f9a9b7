// What a script under bubblewrap can and cannot see or do.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backend_support.h"

namespace sandbox::core {
namespace {

using testing::finish;
using testing::ScratchDir;

// Every test is skipped unless find_bwrap found bwrap; work_ is the host directory that scripts
// write into.
class Bubblewrap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend_.bwrap()) GTEST_SKIP() << "no bwrap on PATH";
  }
  // If spawning fails, the failure is recorded and a default RunResult is returned, with status -1
  // and no output, so the caller's checks fail as well.
  testing::RunResult run(const ExecSpec& s) {
    auto child = backend_.spawn(s);
    EXPECT_TRUE(child.ok()) << child.error().text();
    if (!child.ok()) return {};
    return finish(*child);
  }
  BubblewrapBackend backend_{find_bwrap()};
  ScratchDir work_;
};

// Whether any process visible from here has `marker` in its command line.
bool host_sees(const std::string& marker) {
  // Entries of /proc that are not processes have no cmdline file, so they read as empty and never
  // match. Arguments in cmdline are separated by NUL bytes, so a marker can include an argument
  // boundary.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Bubblewrap, SystemDirectoriesReadOnlyWorkDirectoryWritable) {
  // touch under /usr must fail with status 1 because system directories are bound read-only. The
  // file written in the working directory must appear in work_ on the host.
  ExecSpec s = testing::shell_spec(work_.path(), "touch /usr/sandbox-test; echo usr=$?; echo hi > f; echo work=$?");
  s.working_dir = "/sandbox/work";
  auto r = run(s);
  EXPECT_EQ(r.out, "usr=1\nwork=0\n") << r.err;
  EXPECT_FALSE(std::filesystem::exists("/usr/sandbox-test"));
  std::ifstream in(work_.file("f"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "hi");
}

TEST_F(Bubblewrap, HostProcessesAreInvisibleAndOutOfReach) {
  // This host process carries a marker that the sandboxed script searches for and then tries to
  // kill.
  testing::Victim victim("1000.75");
  ASSERT_TRUE(victim.alive());
  // Another execution whose bwrap command line carries a secret in its --setenv arguments.
  ExecSpec other = testing::shell_spec(work_.path(), "echo ready; sleep 30");
  other.env = {{"OTHER_SECRET", "token-5f1c2a"}};
  auto running = backend_.spawn(other);
  ASSERT_TRUE(running.ok());
  UniqueFd ready = running->take_stdout();
  char c;
  // Reading the first byte of "ready" makes sure the other sandbox is running before the check
  // below and the probe.
  ASSERT_EQ(::read(ready.get(), &c, 1), 1);
  ASSERT_TRUE(host_sees("token-5f1c2a")) << "the fixture's secret is on the host's bwrap command line";

  const std::string script =
      // The patterns are put together at run time, so this script's own command line lacks them.
      "a=token-5f1c; b=1000.7; secret=\"${a}2a\"; victim=\"${b}5\"; found=0\n"
      "for f in /proc/[0-9]*/cmdline /proc/[0-9]*/environ; do\n"
      "  if tr '\\0' ' ' < \"$f\" 2>/dev/null | grep -q -e \"$secret\" -e \"$victim\"; then found=1; fi\n"
      "done\n"
      "echo found=$found\n"
      "kill -9 " + std::to_string(victim.pid()) + " 2>/dev/null; echo kill=$?\n"
      "ls /proc | grep -c '^[0-9]' \n";
  auto r = run(testing::shell_spec(work_.path(), script));
  // The text up to and including the digit after "kill=" must show nothing found and a failed
  // kill. The number starting 7 characters past "kill=" is the count of pids in the sandbox's
  // /proc.
  EXPECT_EQ(r.out.substr(0, r.out.find("kill=") + 6), "found=0\nkill=1") << r.out << r.err;
  // Only the sandbox's own few processes are listed.
  EXPECT_LT(std::stoi(r.out.substr(r.out.find("kill=") + 7)), 10) << r.out;
  EXPECT_TRUE(victim.alive());
}

TEST_F(Bubblewrap, ReleaseEndsTheWholeSandbox) {
  const std::string marker = "1000." + std::to_string(::getpid());  // unique to this run
  {
    auto child = backend_.spawn(testing::shell_spec(work_.path(), "sleep " + marker + " & echo started; wait"));
    ASSERT_TRUE(child.ok());
    UniqueFd out = child->take_stdout();
    char c;
    ASSERT_EQ(::read(out.get(), &c, 1), 1);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      // The NUL between "sleep" and the marker matches two separate argv entries, so the shell's
      // own command line, where "sleep" and the marker are joined by a space, doesn't count.
      seen = host_sees(std::string("sleep\0", 6) + marker);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(seen);
  }
  // Leaving the scope destroyed the child. Within 100 checks 50 ms apart, about 5 seconds, the
  // background sleep must also be gone from the host.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !host_sees(std::string("sleep\0", 6) + marker);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST_F(Bubblewrap, TemporaryHostDirectoryGoesWithTheRecord) {
  ExecSpec s = testing::shell_spec("/sandbox/scratch", "echo data > kept; pwd");
  // With no host directory, the backend makes a temporary one held by the child record and
  // reachable through temp_dir().
  s.host_work_dir.reset();
  std::string temp;
  {
    auto child = backend_.spawn(s);
    ASSERT_TRUE(child.ok()) << child.error().text();
    ASSERT_NE(child->temp_dir(), nullptr);
    temp = child->temp_dir()->path();
    auto r = finish(*child);
    // pwd prints the working directory as seen inside the sandbox, not the temporary host path.
    EXPECT_EQ(r.out, "/sandbox/scratch\n") << r.err;
    EXPECT_TRUE(std::filesystem::exists(temp + "/kept"));
  }
  // Destroying the record removed the temporary directory.
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A spec that fails after the directory was made leaves nothing behind.
  const std::string tmp = TempDir::system_temp_dir();
  auto count = [&] {
    int n = 0;
    // Counts the entries in the system temp directory whose names begin with ".tmp".
    for (const auto& e : std::filesystem::directory_iterator(tmp)) n += e.path().filename().string().rfind(".tmp", 0) == 0;
    return n;
  };
  const int before = count();
  s.working_dir = "/bad\xFF";
  auto bad = backend_.spawn(s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid spec: working_dir contains non-UTF-8");
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace sandbox::core
