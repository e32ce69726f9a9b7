// What a script under userns-lite can and cannot do.
#include "core/backend/userns_lite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "backend_support.h"
#include "core/backend/landlock.h"
#include "core/backend/seccomp.h"

namespace sandbox::core {
namespace {

using testing::finish;
using testing::ScratchDir;

// Each test spawns scripts through one UsernsLiteBackend and waits for them.
class UsernsLite : public ::testing::Test {
 protected:
  // A spawn failure is recorded and an empty result returned, so the caller's own checks fail
  // instead of using a missing child.
  testing::RunResult run(const ExecSpec& s) {
    auto child = backend_.spawn(s);
    EXPECT_TRUE(child.ok()) << child.error().text();
    if (!child.ok()) return {};
    return finish(*child);
  }
  UsernsLiteBackend backend_;
  // Outside /tmp, which every userns-lite script may write, so the rules under test decide.
  ScratchDir work_{"/var/tmp"};
  // Holds files the script must neither read nor create.
  ScratchDir outside_{"/var/tmp"};
};

TEST_F(UsernsLite, FilesOutsideTheAllowedPathsAreOutOfReach) {
  {
    std::ofstream(outside_.file("secret")) << "top secret\n";
  }
  ::chmod(outside_.file("secret").c_str(), 0644);
  // Each command echoes its exit code: cat gives 1 on a failed read, a failed shell redirection
  // gives 2, and relative paths land in the work directory, the script's current directory.
  const std::string script =
      "cat " + outside_.file("secret") + "; echo read=$?\n"
      "echo x > " + outside_.file("new") + "; echo write=$?\n"
      "echo mine > own.txt; echo work=$?\n"
      "cat own.txt\n"
      "cat /etc/hostname > etc-copy; echo etc=$?\n"
      "echo t > /etc/sandbox-test-should-fail; echo etcwrite=$?\n"
      "echo t > /tmp/sandbox-userns-tmp-$$; echo tmp=$?; rm -f /tmp/sandbox-userns-tmp-$$\n"
      "echo gone > /dev/null; echo devnull=$?\n"
      "echo z > /dev/zero; echo devzero=$?\n";
  auto r = run(testing::shell_spec(work_.path(), script));
  // So the work directory, /tmp and /dev/null are writable, /etc is only readable, and the outside
  // file and /dev/zero are out of reach.
  EXPECT_EQ(r.out, "read=1\nwrite=2\nwork=0\nmine\netc=0\netcwrite=2\ntmp=0\ndevnull=0\ndevzero=2\n") << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos);
  // Checked from the host as well, since an exit code alone would not prove no file appeared.
  EXPECT_FALSE(std::filesystem::exists(outside_.file("new")));
  EXPECT_FALSE(std::filesystem::exists("/etc/sandbox-test-should-fail"));
}

TEST_F(UsernsLite, ExtraPathsGetTheirRights) {
  ScratchDir ro{"/var/tmp"}, rw{"/var/tmp"};
  {
    std::ofstream(ro.file("in")) << "ro data\n";
  }
  ::chmod(ro.file("in").c_str(), 0644);
  ExecSpec s = testing::shell_spec(work_.path(), "cat " + ro.file("in") + "; echo x > " + ro.file("w") +
                                                    "; echo ro_write=$?; echo y > " + rw.file("w") + "; echo rw=$?");
  // Neither extra directory lies under an allowed path, so only these lists open them.
  s.extra_read_only_paths = {ro.path()};
  // A path that does not exist is accepted in the list; run() still expects the spawn to succeed.
  s.extra_read_write_paths = {rw.path(), "/does/not/exist"};
  auto r = run(s);
  EXPECT_EQ(r.out, "ro data\nro_write=2\nrw=0\n") << r.err;
}

TEST_F(UsernsLite, DeniedSystemCallsFailWithEperm) {
  // Raw numbers go through libc's syscall(); each result is printed under the label beside it as
  // ok or the errno text, and getpid must still work and agree with os.getpid().
  const std::string script =
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "def call(nr, *args):\n"
      "    r = libc.syscall(nr, *args)\n"
      "    return 'ok' if r >= 0 else os.strerror(ctypes.get_errno())\n"
      "print('mount', call(165, b'none', b'/tmp', b'tmpfs', 0, None))\n"
      "print('unshare', call(272, 0x00020000))\n"
      "print('chroot', call(161, b'/'))\n"
      "print('keyctl', call(250, 0, 0, 0, 0, 0))\n"
      "print('setns', call(308, 0, 0))\n"
      "print('getpid', 'ok' if libc.syscall(39) == os.getpid() else 'bad')\n";
  auto r = run(testing::python_spec(work_.path(), script));
  EXPECT_EQ(r.out,
            "mount Operation not permitted\nunshare Operation not permitted\nchroot Operation not permitted\n"
            "keyctl Operation not permitted\nsetns Operation not permitted\ngetpid ok\n")
      << r.err;
}

// Machine code run from an executable mapping: "mov eax, N; int 0x80; ret" or, for x32, the
// x86-64 syscall instruction with the x32 bit in the number.
std::string foreign_abi_script(const std::string& code_hex) {
  // The code is copied into an anonymous page mapped read, write and exec and called as a function
  // returning a long. "before" is flushed first so it shows even if the process is killed, and
  // "survived" prints only if the call returns.
  return "import ctypes, mmap\n"
         "code = bytes.fromhex('" + code_hex + "')\n"
         "m = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)\n"
         "m.write(code)\n"
         "addr = ctypes.addressof(ctypes.c_char.from_buffer(m))\n"
         "print('before', flush=True)\n"
         "r = ctypes.CFUNCTYPE(ctypes.c_long)(addr)()\n"
         "print('survived', r, flush=True)\n";
}

TEST_F(UsernsLite, X32SystemCallKillsTheProcess) {
  // mov eax, 0x40000027 (getpid with the x32 bit); syscall; ret
  auto r = run(testing::python_spec(work_.path(), foreign_abi_script("b827000040" "0f05" "c3")));
  // Only "before" may appear: the process must die by SIGSYS at the system call.
  EXPECT_EQ(r.out, "before\n") << r.err;
  EXPECT_EQ(r.signal(), SIGSYS) << r.status;
}

TEST_F(UsernsLite, I386SystemCallKillsTheProcess) {
  // mov eax, 20 (i386 getpid); int 0x80; ret
  const std::string script = foreign_abi_script("b814000000cd80c3");
  // The same script first runs without isolation; a SIGSEGV there means the host cannot take i386
  // calls at all, so the test skips instead of failing.
  auto plain = PassthroughBackend().spawn(testing::python_spec(work_.path(), script));
  ASSERT_TRUE(plain.ok());
  if (finish(*plain).signal() == SIGSEGV) GTEST_SKIP() << "this host cannot make i386 system calls at all";
  auto r = run(testing::python_spec(work_.path(), script));
  EXPECT_EQ(r.out, "before\n") << r.err;
  EXPECT_EQ(r.signal(), SIGSYS) << r.status;
}

TEST_F(UsernsLite, NoCapabilitiesAndRootInside) {
  // Seccomp 2 in /proc/self/status is filter mode; all five capability sets must be empty,
  // no_new_privs set, and the ids must read 0 inside.
  auto r = run(testing::shell_spec(work_.path(), "grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs|Seccomp):' /proc/self/status; id -u; id -g"));
  EXPECT_EQ(r.out,
            "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
            "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\nSeccomp:\t2\n0\n0\n")
      << r.err;
}

TEST_F(UsernsLite, SignalsReachOnlyTheScriptsOwnProcesses) {
  if (landlock_abi_version() < 6) GTEST_SKIP() << "Landlock without the signal scope";
  // Started by the test, outside the sandbox, as a process the script must not be able to signal.
  testing::Victim victim("1000.25");
  ASSERT_TRUE(victim.alive());
  const std::string script =
      "import os, signal, subprocess\n"
      "try:\n"
      "    os.kill(" + std::to_string(victim.pid()) + ", signal.SIGKILL)\n"
      "    print('victim killed')\n"
      "except PermissionError:\n"
      "    print('victim EPERM')\n"
      "p = subprocess.Popen(['sleep', '1000'])\n"
      "os.kill(p.pid, signal.SIGKILL)\n"
      "print('own child', p.wait())\n"
      "try:\n"
      "    os.kill(os.getppid(), 0)\n"
      "    print('parent reachable')\n"
      "except PermissionError:\n"
      "    print('parent EPERM')\n";
  auto r = run(testing::python_spec(work_.path(), script));
  // Popen reports death by signal as the negative signal number, so -9 shows the script's own
  // child was killed, while the victim and the parent both answer EPERM.
  EXPECT_EQ(r.out, "victim EPERM\nown child -9\nparent EPERM\n") << r.err;
  EXPECT_TRUE(victim.alive());
}

TEST_F(UsernsLite, HomeFromEnvIsTheStartDirectory) {
  ScratchDir home{"/var/tmp"};
  ExecSpec s = testing::shell_spec(work_.path(), "pwd; echo \"$HOME\"; echo \"$PATH\"");
  // With HOME set, the script starts there rather than in the work directory, and PATH gains
  // HOME/.local/bin in front of DEFAULT_PATH.
  s.env = {{"HOME", home.path()}};
  auto r = run(s);
  EXPECT_EQ(r.out, home.path() + "\n" + home.path() + "\n" + home.path() + "/.local/bin:" + std::string(DEFAULT_PATH) +
                       "\n")
      << r.err;
  s.env = {{"HOME", home.file("missing")}};
  // A missing HOME makes the spawn itself fail with ENOENT, before any script runs.
  auto missing = backend_.spawn(s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

TEST(UsernsLitePaths, Lists) {
  ExecSpec s = testing::shell_spec("/w", "true");
  s.host_work_dir = "/host";
  s.extra_read_only_paths = {"/ro"};
  s.extra_read_write_paths = {"/rw"};
  auto ro = userns_read_only_paths(s);
  // Thirteen read-only entries, starting with /usr and ending with the extra one.
  EXPECT_EQ(ro.size(), 13u);
  EXPECT_EQ(ro.front(), "/usr");
  EXPECT_EQ(ro.back(), "/ro");
  // Read-write order is /tmp, /dev/shm, the host work directory, /dev/null, then the extras.
  EXPECT_EQ(userns_read_write_paths(s), (std::vector<std::string>{"/tmp", "/dev/shm", "/host", "/dev/null", "/rw"}));
  s.host_work_dir.reset();
  s.limits.gpu = 1;
  auto rw = userns_read_write_paths(s);
  EXPECT_EQ(rw.size(), 5u + 12u);
  // Without a host work directory the spec's own work directory takes its place; a GPU limit adds
  // twelve entries.
  EXPECT_EQ(rw[2], "/w");
  EXPECT_EQ(rw[5], "/dev/nvidiactl");
}

TEST(Seccomp, ProgramIsBuiltOnceAndDeniesTheList) {
  const SeccompProgram* p = seccomp_filter();
  ASSERT_NE(p, nullptr);
  // A second call returns the same pointer, so the program is built only once.
  EXPECT_EQ(p, seccomp_filter());
  EXPECT_GT(p->instructions.size(), 38u);
  EXPECT_EQ(SECCOMP_DENIED_SYSCALLS.size(), 38u);
  // The set drops duplicates, so an equal size shows the 38 listed numbers are distinct.
  std::set<int> unique(SECCOMP_DENIED_SYSCALLS.begin(), SECCOMP_DENIED_SYSCALLS.end());
  EXPECT_EQ(unique.size(), 38u);
}

}  // namespace
}  // namespace sandbox::core
