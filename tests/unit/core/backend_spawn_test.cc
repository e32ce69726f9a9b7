// Real children under each backend: environment, descriptors, limits, network, release.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "backend_support.h"
#include "core/proxy/allow_list.h"

namespace sandbox::core {
namespace {

using testing::finish;
using testing::Listener;
using testing::ScratchDir;

// The backend is created before the bwrap check, so a skipped Bubblewrap case still has a backend_
// object. dir_ is a fresh scratch directory for each test.
class EveryBackend : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    backend_ = testing::backend_of(GetParam());
    if (GetParam() == BackendKind::Bubblewrap && !find_bwrap()) GTEST_SKIP() << "no bwrap on PATH";
  }
  Result<SpawnedChild, BackendError> spawn(const ExecSpec& s) { return backend_->spawn(s); }
  // run spawns and then waits through finish. A failed spawn is recorded as a test failure and
  // yields an empty RunResult, so the checks that follow fail instead of crashing.
  testing::RunResult run(const ExecSpec& s) {
    auto child = spawn(s);
    EXPECT_TRUE(child.ok()) << child.error().text();
    if (!child.ok()) return {};
    return finish(*child);
  }
  std::unique_ptr<IsolationBackend> backend_;
  ScratchDir dir_;
};

// None, and any kind not listed, is named "none".
std::string kind_label(const ::testing::TestParamInfo<BackendKind>& info) {
  switch (info.param) {
    case BackendKind::Bubblewrap: return "bubblewrap";
    case BackendKind::UsernsLite: return "userns_lite";
    default: return "none";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EveryBackend,
                         ::testing::Values(BackendKind::None, BackendKind::UsernsLite, BackendKind::Bubblewrap),
                         kind_label);

TEST_P(EveryBackend, KindOfChild) {
  // Exit code 3 checks that the child's own status comes back through finish unchanged.
  auto child = spawn(testing::shell_spec(dir_.path(), "exit 3"));
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ(child->kind(), GetParam());
  auto r = finish(*child);
  EXPECT_EQ(r.code(), 3);
}

TEST_P(EveryBackend, EnvironmentIsTheSpecPlusDefaults) {
  ::setenv("SANDBOX_TEST_LEAK", "server-secret", 1);
  ExecSpec s = testing::shell_spec(dir_.path(), "");
  // env runs directly from argv with no shell, so no variables that a shell sets for itself get
  // into the listing.
  s.command.value = ExecCommand::Argv{{"env"}};
  // A name with a space and a value holding '=' show that entries pass through byte for byte.
  s.env = {{"ALPHA", "1"}, {"WITH SPACE", "a b=c"}};
  auto r = run(s);
  ::unsetenv("SANDBOX_TEST_LEAK");
  std::vector<std::string> lines;
  size_t start = 0;
  // The output is split on newlines. A final line without a newline is kept, and a trailing
  // newline adds no empty entry.
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, nl - start));
    start = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {"ALPHA=1", "WITH SPACE=a b=c"};
  const std::string home_path = dir_.path() + "/.local/bin:" + std::string(DEFAULT_PATH);
  // None adds only the default PATH. Bubblewrap adds PWD and then falls through. Both isolating
  // backends add HOME as the work directory and put HOME/.local/bin in front of the default PATH.
  switch (GetParam()) {
    case BackendKind::None: want.push_back("PATH=" + std::string(DEFAULT_PATH)); break;
    case BackendKind::Bubblewrap:
      want.push_back("PWD=" + dir_.path());  // bwrap's --chdir sets it
      [[fallthrough]];
    default:
      want.push_back("HOME=" + dir_.path());
      want.push_back("PATH=" + home_path);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want) << r.out << r.err;
}

TEST_P(EveryBackend, PathFromSpecReachesTheCommand) {
  ExecSpec s = testing::shell_spec(dir_.path(), "echo \"$PATH\"");
  // A PATH given in the spec replaces the default one; nothing is added in front of it.
  s.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = run(s);
  EXPECT_EQ(r.out, "/usr/bin:/bin\n") << r.err;
}

TEST_P(EveryBackend, OnlyStandardDescriptorsAreOpen) {
  // A descriptor the server left inheritable must not reach the script.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Python probes every descriptor from 0 to 4095 with fstat and prints those that exist.
  auto r = run(testing::python_spec(dir_.path(),
                                    "import os\n"
                                    "def is_open(fd):\n"
                                    "    try:\n"
                                    "        os.fstat(fd)\n"
                                    "        return True\n"
                                    "    except OSError:\n"
                                    "        return False\n"
                                    "print([fd for fd in range(0, 4096) if is_open(fd)])\n"));
  ::close(leaked);
  EXPECT_EQ(r.out, "[0, 1, 2]\n") << r.err;
}

TEST_P(EveryBackend, StreamsNotCapturedGoToDevNull) {
  ExecSpec s = testing::shell_spec(dir_.path(), "echo out; echo err >&2; read x; echo \"read=$?\" > result");
  s.capture_stdout = false;
  s.capture_stderr = false;
  auto child = spawn(s);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_FALSE(child->has_stdout());
  EXPECT_FALSE(child->has_stderr());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  // Standard input is /dev/null: read sees end of file at once.
  std::ifstream in(dir_.file("result"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "read=1");
}

TEST_P(EveryBackend, WorkDirectoryIsWritableAndTheStartDirectory) {
  auto r = run(testing::shell_spec(dir_.path(), "pwd; echo hello > made.txt"));
  // pwd must print the spec's working directory, and made.txt must land in it, which shows the
  // directory is writable.
  EXPECT_EQ(r.out, dir_.path() + "\n") << r.err;
  std::ifstream in(dir_.file("made.txt"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "hello");
}

TEST_P(EveryBackend, BadSpecs) {
  ExecSpec s = testing::shell_spec(dir_.path(), "true");
  s.command.value = ExecCommand::Argv{};
  auto empty = spawn(s);
  ASSERT_FALSE(empty.ok());
  // An empty argv has its own message, distinct from the NUL-byte errors below.
  EXPECT_EQ(empty.error().text(), "invalid spec: argv is empty");

  for (int which = 0; which < 3; ++which) {
    ExecSpec n = testing::shell_spec(dir_.path(), "touch should-not-exist");
    if (which == 0) n.env = {{"A", std::string("x\0y", 3)}};
    // "touch should-not-exist" is 22 bytes, so a length of 23 takes in the trailing NUL.
    if (which == 1) n.command.value = ExecCommand::Shell{std::string("touch should-not-exist\0", 23)};
    if (which == 2) n.env = {{std::string("N\0", 2), "v"}};
    auto r = spawn(n);
    ASSERT_FALSE(r.ok()) << which;
    EXPECT_EQ(r.error().kind(), BackendError::Kind::Io);
    EXPECT_EQ(r.error().text(), "io: nul byte found in provided data");
  }
  // None of the three refused specs may have run its touch.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("should-not-exist")));
}

TEST_P(EveryBackend, MissingWorkingDirectory) {
  ExecSpec s = testing::shell_spec(dir_.file("missing"), "true");
  // With host_work_dir cleared, the missing path is the only place the backend can start the
  // command.
  s.host_work_dir.reset();
  if (GetParam() == BackendKind::Bubblewrap) {
    // bwrap makes a fresh host directory and binds it at the missing path: it runs, and the
    // directory is gone once the record is released.
    std::string temp;
    {
      auto child = spawn(s);
      ASSERT_TRUE(child.ok()) << child.error().text();
      ASSERT_NE(child->temp_dir(), nullptr);
      temp = child->temp_dir()->path();
      EXPECT_TRUE(std::filesystem::is_directory(temp));
      // The fresh host directory has "/.tmp" in its path.
      EXPECT_NE(temp.find("/.tmp"), std::string::npos);
      auto r = finish(*child);
      EXPECT_EQ(r.code(), 0) << r.err;
    }
    // The child record was destroyed at the end of the block above, and the directory must be gone
    // with it.
    EXPECT_FALSE(std::filesystem::exists(temp));
    return;
  }
  auto r = spawn(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), BackendError::Kind::Io);
  EXPECT_EQ(r.error().os_errno(), ENOENT);
}

TEST_P(EveryBackend, ProgramNotFound) {
  ExecSpec s = testing::shell_spec(dir_.path(), "");
  s.command.value = ExecCommand::Argv{{"no-such-program-here"}};
  auto r = spawn(s);
  // For Bubblewrap the spawn succeeds and the failure shows only as a non-zero exit code; other
  // backends fail the spawn with ENOENT.
  if (GetParam() == BackendKind::Bubblewrap) {
    // bwrap itself starts; it reports the missing program as the command's failure.
    ASSERT_TRUE(r.ok());
    EXPECT_NE(finish(*r).code(), 0);
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_errno(), ENOENT);
}

TEST_P(EveryBackend, AddressSpaceLimitStopsAMemoryHog) {
  ExecSpec s = testing::python_spec(dir_.path(), "x = bytearray(1024 * 1024 * 1024)\nprint('allocated')");
  // 256 << 20 is 268435456 bytes, a quarter of the 1 GiB bytearray, so the allocation must raise
  // MemoryError before "allocated" is printed.
  s.limits.memory_bytes = 256ull << 20;
  auto r = run(s);
  EXPECT_NE(r.code(), 0);
  EXPECT_EQ(r.out.find("allocated"), std::string::npos);
  EXPECT_NE(r.err.find("MemoryError"), std::string::npos) << r.err;
}

TEST_P(EveryBackend, FileSizeLimitStopsALargeWrite) {
  // head tries to write 3000000 bytes against a limit of 1 << 20 (1048576). The write stops at
  // exactly the limit, and the shell reports the SIGXFSZ death.
  ExecSpec s = testing::shell_spec(dir_.path(), "head -c 3000000 /dev/zero > big; echo \"status=$?\"");
  s.limits.ephemeral_storage_bytes = 1 << 20;
  auto r = run(s);
  EXPECT_NE(r.out.find("status=153"), std::string::npos) << r.out << r.err;  // 128 + SIGXFSZ
  EXPECT_EQ(std::filesystem::file_size(dir_.file("big")), 1u << 20);
}

TEST_P(EveryBackend, CpuLimitStopsABusyLoop) {
  ExecSpec s = testing::shell_spec(dir_.path(), "while :; do :; done");
  // 1000 milli-CPU with a one-second timeout. The run must end on a signal well inside the
  // 20-second bound.
  s.limits.cpu_milli = 1000;
  s.timeout = {1, 0};
  const auto start = std::chrono::steady_clock::now();
  auto r = run(s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
  // Soft and hard limits are equal, so the kernel's hard-limit SIGKILL comes with the first
  // check past the limit; bwrap passes the script's end on as 128 + signal.
  const int sig = GetParam() == BackendKind::Bubblewrap ? (r.code() > 128 ? r.code() - 128 : 0) : r.signal();
  EXPECT_TRUE(sig == SIGKILL || sig == SIGXCPU) << r.status;
}

TEST_P(EveryBackend, NoLimitsMeansInherited) {
  // A soft limit below the hard one survives only if no setrlimit call is made for it.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit lowered = saved;
  // Only the soft limit is lowered, to 2^40; the hard limit stays as saved. The script prints True
  // True only if the soft limit comes through unchanged and the hard limit is unlimited. (-1, -1)
  // is what Python shows for unlimited address-space and CPU limits.
  lowered.rlim_cur = 1ull << 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  auto r = run(testing::python_spec(dir_.path(),
                                    "import resource as r\n"
                                    "print(r.getrlimit(r.RLIMIT_FSIZE)[0] == 1 << 40, r.getrlimit(r.RLIMIT_FSIZE)[1] == r.RLIM_INFINITY)\n"
                                    "print(r.getrlimit(r.RLIMIT_AS), r.getrlimit(r.RLIMIT_CPU))\n"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(r.out, "True True\n(-1, -1) (-1, -1)\n") << r.err;
}

TEST_P(EveryBackend, RefusedHookStepFailsTheSpawn) {
  // Raising a hard limit needs CAP_SYS_RESOURCE: root has it, but a userns-lite child has dropped
  // every capability by the time it applies the limits.
  if (testing::running_as_root() && GetParam() != BackendKind::UsernsLite) {
    GTEST_SKIP() << "root may raise its hard limits here";
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Soft and hard are both 1 GiB. The spec then asks for 2ull << 30, which is 2 GiB, above the
  // hard limit, and setrlimit must refuse that with EPERM.
  struct rlimit lowered {1ull << 30, 1ull << 30};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  ExecSpec s = testing::shell_spec(dir_.path(), "touch ran");
  s.limits.ephemeral_storage_bytes = 2ull << 30;
  auto r = spawn(s);
  ::setrlimit(RLIMIT_FSIZE, &saved);  // possible for root; an unprivileged run keeps the lower one
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), BackendError::Kind::Io);
  EXPECT_EQ(r.error().text(), "io: Operation not permitted (os error 1)");
  // The hook failed before the command ran, so the script never created ran.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("ran")));
}

TEST_P(EveryBackend, SpawnsLeaveNoDescriptorsBehind) {
  const auto count_fds = [] {
    int n = 0;
    // The iterator's own descriptor is open during both counts, so it cancels out between before
    // and after.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = count_fds();
  for (int i = 0; i < 10; ++i) {
    auto ok = spawn(testing::shell_spec(dir_.path(), "echo x"));
    ASSERT_TRUE(ok.ok());
    finish(*ok);
    // Each round pairs a successful spawn with one that must fail, so that descriptors opened on
    // both the success path and the error path are counted.
    ExecSpec bad = testing::shell_spec(dir_.path(), "");
    bad.command.value = ExecCommand::Argv{{"no-such-program-here"}};
    bad.env = {{"HOME", dir_.file("missing")}};
    bad.host_work_dir = GetParam() == BackendKind::Bubblewrap ? dir_.file("missing") : dir_.path();
    bad.working_dir = GetParam() == BackendKind::Bubblewrap ? dir_.path() : dir_.file("missing");
    if (GetParam() != BackendKind::Bubblewrap) bad.host_work_dir.reset();
    EXPECT_FALSE(spawn(bad).ok());
  }
  EXPECT_EQ(count_fds(), before);
}

std::string connect_script(int port) {
  // The script prints "connected" or "failed <errno>" and allows 3 seconds for the connection.
  return "import socket\n"
         "try:\n"
         "    socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), timeout=3).close()\n"
         "    print('connected')\n"
         "except OSError as e:\n"
         "    print('failed', e.errno)\n";
}

TEST_P(EveryBackend, NetworkBlockedOrOpen) {
  Listener listener;
  ExecSpec s = testing::python_spec(dir_.path(), connect_script(listener.port()));
  s.network = NetworkPolicy::open();
  auto open = run(s);
  EXPECT_EQ(open.out, "connected\n") << open.err;
  // An allow-list keeps the host network; only the proxy variables steer through the list.
  auto list = proxy::parse_allow_list({"192.0.2.0/24"});
  ASSERT_TRUE(list.ok());
  s.network = NetworkPolicy::allow_list(std::make_shared<const proxy::AllowList>(std::move(*list)));
  auto listed = run(s);
  EXPECT_EQ(listed.out, "connected\n") << listed.err;
  s.network = NetworkPolicy::blocked();
  auto blocked = run(s);
  // Passthrough keeps the host network even under a blocked policy; the other backends must refuse
  // the connection.
  if (GetParam() == BackendKind::None) {
    EXPECT_EQ(blocked.out, "connected\n") << "passthrough does not isolate";
  } else {
    EXPECT_EQ(blocked.out.rfind("failed", 0), 0u) << blocked.out << blocked.err;
  }
}

// Makes the test a child subreaper, so orphaned grandchildren come back to it and can be reaped.
bool reaped_by_sigkill(pid_t pid) {
  // The function polls up to 100 times at 50 ms, about 5 seconds. It is true only if the process
  // ended by SIGKILL; a waitpid error, such as the pid not being a child, gives false.
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
    if (r < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST_P(EveryBackend, ReleaseKillsTheWholeGroup) {
  if (GetParam() == BackendKind::Bubblewrap) GTEST_SKIP() << "the script's processes live in bwrap's pid namespace";
  // Being a subreaper makes the orphaned sleep this test's child, so reaped_by_sigkill can wait
  // for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t grandchild = 0;
  pid_t child_pid = 0;
  {
    auto child = spawn(testing::shell_spec(dir_.path(), "sleep 1000 & echo $!; wait"));
    ASSERT_TRUE(child.ok()) << child.error().text();
    child_pid = child->pid();
    UniqueFd out = child->take_stdout();
    grandchild = std::stoi(read_line(out.get()));
    ASSERT_GT(grandchild, 0);
    // The background sleep shares the shell's process group, whose id is the shell's pid.
    EXPECT_EQ(::getpgid(grandchild), child_pid);
  }
  // The child record was destroyed at the end of the block above. That release must SIGKILL the
  // whole group, the grandchild included, and reap the shell, which kill(child_pid, 0) then no
  // longer finds.
  EXPECT_TRUE(reaped_by_sigkill(grandchild));
  EXPECT_EQ(::kill(child_pid, 0), -1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_P(EveryBackend, ExitedChildGetsNoSignal) {
  // The script leaves a process behind in its group and exits; release must not signal the
  // group of a child that has already exited.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t grandchild = 0;
  {
    // The sleep's output goes to a file so that it does not keep the stdout pipe open after the
    // shell exits.
    auto child = spawn(testing::shell_spec(dir_.path(), "sleep 1000 > sleep.out 2>&1 & echo $!"));
    ASSERT_TRUE(child.ok()) << child.error().text();
    UniqueFd out = child->take_stdout();
    grandchild = std::stoi(read_line(out.get()));
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(WEXITSTATUS(*st), 0);
  }
  if (GetParam() == BackendKind::Bubblewrap) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return;  // the pid is one of bwrap's namespace; bwrap ends the namespace with itself
  }
  int st = 0;
  // WNOHANG returning 0 means the leftover sleep is still alive, so releasing the exited child
  // sent no signal to its group.
  EXPECT_EQ(::waitpid(grandchild, &st, WNOHANG), 0) << "the leftover process was signalled";
  ::kill(grandchild, SIGKILL);
  ::waitpid(grandchild, &st, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_P(EveryBackend, KillProcessGroupAfterExitReachesLeftovers) {
  if (GetParam() == BackendKind::Bubblewrap) GTEST_SKIP() << "bwrap ends its namespace with itself";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto child = spawn(testing::shell_spec(dir_.path(), "sleep 1000 > sleep.out 2>&1 & echo $!"));
  ASSERT_TRUE(child.ok());
  UniqueFd out = child->take_stdout();
  pid_t grandchild = std::stoi(read_line(out.get()));
  ASSERT_TRUE(child->wait().ok());
  // The leader is observed but not reaped, so its group id cannot have been reused.
  child->kill_process_group();
  EXPECT_TRUE(reaped_by_sigkill(grandchild));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_P(EveryBackend, ManyConcurrentSpawns) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // 8 threads each spawn 5 times, and each spawn echoes a value unique to its thread and round:
    // thread 3, round 4 echoes 304. All 40 must come back correct with exit code 0.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto child = backend_->spawn(testing::shell_spec(dir_.path(), "echo " + std::to_string(t * 100 + i)));
        if (!child.ok()) continue;
        auto r = finish(*child);
        if (r.out == std::to_string(t * 100 + i) + "\n" && r.code() == 0) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace sandbox::core
