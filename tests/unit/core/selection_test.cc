// Backend selection, each case in a fresh process of this binary (selection is once per process),
// driven through SANDBOX_BACKEND, a fake bwrap on PATH and, for the kernel rows, a /proc that a
// mount namespace of the test's own shows.
#include "core/backend/selection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "backend_support.h"
#include "log/log.h"

namespace sandbox::core {
namespace {

using testing::ScratchDir;

// The child side: runs only when the parent test started this binary for it.
TEST(SelectionChild, Report) {
  // Without the marker the parent sets, this test skips, so a normal run of the binary never
  // selects a backend in the test process itself.
  if (std::getenv("SANDBOX_SELECTION_CHILD") == nullptr) GTEST_SKIP() << "runs only as a selection child";
  // Logging is set up from the environment the parent passed, which includes NO_COLOR=1, so event
  // lines come out without escape codes and run() can match them as text.
  log::configure_from_env();
  auto first = resolve_backend();
  // Later calls reuse the first answer whatever the environment says now.
  ::setenv("SANDBOX_BACKEND", "none", 1);
  auto second = resolve_backend();
  // Prints the single RESULT line run() looks for, carrying both answers so one child shows the
  // first choice and whether the second call kept it.
  std::cout << "RESULT kind=" << backend_kind_name(first.backend->kind()) << " reason=" << first.reason
            << " again=" << backend_kind_name(second.backend->kind()) << "/" << second.reason << std::endl;
}

// What run() gathers from one child: the RESULT text after its prefix, and the log events in
// order.
struct Outcome {
  std::string result;              // "kind=... reason=..."
  std::vector<std::string> events;  // log lines without their time stamp
};

class Selection : public ::testing::Test {
 protected:
  // The children are new processes of this same test binary, so its own path is looked up once per
  // test.
  void SetUp() override { exe_ = testing::self_exe(); }

  // A fake bwrap: exits 0, or fails the probe the way a bwrap without user namespaces does. Each
  // run leaves a mark, so a test can tell whether a probe ran.
  std::string fake_bwrap(bool works) {
    // Writing the script again replaces the earlier one in the same directory, so one test can
    // switch between a working and a failing bwrap; a probed mark left by an earlier run stays.
    const std::string path = bin_.file("bwrap");
    std::ofstream(path) << "#!/bin/sh\n: > " << bin_.file("probed") << "\n"
                        << (works ? "exit 0\n" : "echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
    ::chmod(path.c_str(), 0755);
    // The directory, not the file, is returned because callers put it on PATH.
    return bin_.path();
  }
  bool probed() const { return std::filesystem::exists(bin_.file("probed")); }

  // `wrapper` runs before the binary inside `unshare -m` (a private mount namespace), as sh code.
  Outcome run(const std::optional<std::string>& backend, const std::string& path, const std::string& wrapper = "") {
    // Only these variables are passed to the child; PATH points at the fake bwrap's directory or
    // at an empty one.
    std::vector<std::string> env = {"SANDBOX_SELECTION_CHILD=1", "NO_COLOR=1", "PATH=" + path};
    // Unset and empty are kept apart: nullopt leaves the variable out, while "" sets it empty,
    // which selection treats as an unknown value.
    if (backend) env.push_back("SANDBOX_BACKEND=" + *backend);
    std::vector<std::string> argv = {exe_, "--gtest_filter=SelectionChild.Report"};
    if (!wrapper.empty()) {
      // sh -c takes "sh" as $0 and the rest as "$@", so the wrapper's setup runs first inside the
      // private mount namespace and exec then replaces the shell with this binary and its filter.
      argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", wrapper + "\nexec \"$@\"", "sh", exe_,
              "--gtest_filter=SelectionChild.Report"};
    }
    auto r = testing::run_program(argv, env);
    Outcome o;
    size_t start = 0;
    // Splits stdout into lines; a last piece without a newline is taken whole, because nl is npos
    // there and substr runs to the end.
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      std::string line = r.out.substr(start, nl - start);
      start = nl == std::string::npos ? r.out.size() : nl + 1;
      // The text after "RESULT " (seven characters) becomes the result; a later RESULT line would
      // overwrite an earlier one.
      if (line.rfind("RESULT ", 0) == 0) o.result = line.substr(7);
      for (const char* level : {" WARN ", " ERROR ", " INFO "}) {
        size_t at = line.find(level);
        // Only lines beginning with "20" count as log events. The cut starts one past the space
        // found before the level, so the time stamp is dropped; INFO is padded by two spaces and
        // the second one is matched. The first matching level wins.
        if (at != std::string::npos && line.rfind("20", 0) == 0) {
          o.events.push_back(line.substr(at + 1));
          break;
        }
      }
    }
    // An empty result means the child never printed its line, for example because it crashed or
    // skipped, so both of its output streams go into the failure message.
    EXPECT_FALSE(o.result.empty()) << r.out << r.err;
    return o;
  }

  std::string exe_;
  // Holds the fake bwrap and its probed mark; each test gets a fresh fixture, so it starts without
  // the mark.
  ScratchDir bin_;
  // Stays empty, so putting it on PATH means no bwrap can be found.
  ScratchDir empty_;
};

// Expected event texts, level word first, exactly as run() cuts them from the log lines.
const std::string kFallbackWarn =
    "WARN bubblewrap not available; NOT silently downgrading to userns-lite or none. Install bwrap, or explicitly "
    "set SANDBOX_BACKEND=userns (lite, weaker isolation) or =none (no isolation; dev only). Defaulting to 'none' "
    "so the server still starts — UNTRUSTED CODE WILL RUN UNISOLATED.";
const std::string kBwrapError =
    "ERROR SANDBOX_BACKEND=bubblewrap requested but bwrap probe failed; refusing to silently downgrade — set "
    "SANDBOX_BACKEND=userns or install bwrap";
const std::string kUsernsError = "ERROR SANDBOX_BACKEND=userns requested but probe failed (no user namespaces)";

// A /proc/sys/kernel of the test's own, with the sysctl switched off.
const std::string kSysctlOff =
    "/bin/mount -t tmpfs none /proc/sys/kernel && printf '0\\n' > /proc/sys/kernel/unprivileged_userns_clone";
// A /proc without /proc/self/ns/user.
const std::string kNoUserNs = "/bin/mount -t tmpfs none /proc";

// Without SANDBOX_BACKEND, a working bwrap is chosen silently, while a missing bwrap and a failing
// probe both fall back to none with the same warning.
TEST_F(Selection, AutoDetect) {
  auto ok = run(std::nullopt, fake_bwrap(true));
  EXPECT_EQ(ok.result, "kind=bubblewrap reason=auto again=bubblewrap/auto");
  EXPECT_TRUE(ok.events.empty());
  // The fake tool must really have been started by the probe.
  EXPECT_TRUE(probed());

  auto none = run(std::nullopt, empty_.path());
  EXPECT_EQ(none.result, "kind=none reason=fallback again=none/fallback");
  EXPECT_EQ(none.events, std::vector<std::string>{kFallbackWarn});

  auto failing = run(std::nullopt, fake_bwrap(false));
  EXPECT_EQ(failing.result, "kind=none reason=fallback again=none/fallback");
  EXPECT_EQ(failing.events, std::vector<std::string>{kFallbackWarn});
}

TEST_F(Selection, UnknownValuesWarnThenAutoDetect) {
  // Values are matched exactly: a capitalised name, an empty string and one with surrounding white
  // space are each unknown, warned about, then auto-detected.
  auto caps = run("Bubblewrap", fake_bwrap(true));
  EXPECT_EQ(caps.result, "kind=bubblewrap reason=auto again=bubblewrap/auto");
  EXPECT_EQ(caps.events, std::vector<std::string>{"WARN unknown SANDBOX_BACKEND=\"Bubblewrap\"; using auto-detect"});

  auto empty = run("", empty_.path());
  EXPECT_EQ(empty.result, "kind=none reason=fallback again=none/fallback");
  EXPECT_EQ(empty.events,
            (std::vector<std::string>{"WARN unknown SANDBOX_BACKEND=\"\"; using auto-detect", kFallbackWarn}));

  auto odd = run(" none\t", empty_.path());
  // The space is not trimmed before matching, and the tab is shown escaped in the warning.
  EXPECT_EQ(odd.events.front(), "WARN unknown SANDBOX_BACKEND=\" none\\t\"; using auto-detect");

  // A value that is not valid Unicode counts as unset: no event of its own.
  auto bytes = run("\xFF", fake_bwrap(true));
  EXPECT_EQ(bytes.result, "kind=bubblewrap reason=auto again=bubblewrap/auto");
  EXPECT_TRUE(bytes.events.empty());
}

TEST_F(Selection, NoneRunsNoProbe) {
  auto o = run("none", fake_bwrap(true));
  EXPECT_EQ(o.result, "kind=none reason=env again=none/env");
  EXPECT_TRUE(o.events.empty());
  // Choosing none must not start the fake bwrap at all.
  EXPECT_FALSE(probed());
}

TEST_F(Selection, BubblewrapRequested) {
  auto ok = run("bubblewrap", fake_bwrap(true));
  EXPECT_EQ(ok.result, "kind=bubblewrap reason=env again=bubblewrap/env");
  EXPECT_TRUE(ok.events.empty());

  auto failing = run("bubblewrap", fake_bwrap(false));
  // A requested bubblewrap whose probe fails, or that is not on PATH, goes to none with an error
  // rather than to userns-lite.
  EXPECT_EQ(failing.result, "kind=none reason=downgrade again=none/downgrade");
  EXPECT_EQ(failing.events, std::vector<std::string>{kBwrapError});

  auto missing = run("bubblewrap", empty_.path());
  EXPECT_EQ(missing.result, "kind=none reason=downgrade again=none/downgrade");
  EXPECT_EQ(missing.events, std::vector<std::string>{kBwrapError});
}

TEST_F(Selection, UsernsRequested) {
  if (!testing::running_as_root()) GTEST_SKIP() << "the kernel rows need a mount namespace of our own";
  // This kernel has no unprivileged_userns_clone switch, only /proc/self/ns/user.
  for (const char* value : {"userns", "userns-lite"}) {
    // "true" changes nothing; it only runs the child in a private mount namespace like the other
    // rows.
    auto ok = run(value, empty_.path(), "true");
    EXPECT_EQ(ok.result, "kind=userns-lite reason=env again=userns-lite/env") << value;
    EXPECT_TRUE(ok.events.empty());
  }
  // The tmpfs hides the real sysctl directory in the child's namespace only, so the host's setting
  // is untouched.
  auto off = run("userns-lite", empty_.path(), kSysctlOff);
  EXPECT_EQ(off.result, "kind=none reason=downgrade again=none/downgrade");
  EXPECT_EQ(off.events, std::vector<std::string>{kUsernsError});

  // A leading space before the 1 is still read as switched on.
  auto on = run("userns", empty_.path(),
                "/bin/mount -t tmpfs none /proc/sys/kernel && printf ' 1\\n' > /proc/sys/kernel/unprivileged_userns_clone");
  EXPECT_EQ(on.result, "kind=userns-lite reason=env again=userns-lite/env");

  // Hiding /proc behind a tmpfs removes /proc/self/ns/user, which selection then reports as no
  // user namespaces.
  auto no_ns = run("userns", empty_.path(), kNoUserNs);
  EXPECT_EQ(no_ns.result, "kind=none reason=downgrade again=none/downgrade");
  EXPECT_EQ(no_ns.events, std::vector<std::string>{kUsernsError});
}

TEST(FindExecutable, PathRules) {
  // a holds a non-executable tool and a directory named dir, b an executable tool, and home a
  // bin/tool; create_directories also makes home/bin so the file there can be written.
  ScratchDir a, b, home;
  const std::string exe_b = b.file("tool");
  std::ofstream(exe_b) << "#!/bin/sh\n";
  ::chmod(exe_b.c_str(), 0755);
  std::ofstream(a.file("tool")) << "not executable\n";
  ::chmod(a.file("tool").c_str(), 0644);
  std::filesystem::create_directory(a.file("dir"));
  std::filesystem::create_directories(home.path() + "/bin/tool-dir");
  std::ofstream(home.file("bin/tool")) << "#!/bin/sh\n";
  ::chmod(home.file("bin/tool").c_str(), 0755);

  // The non-executable file in the first directory is passed over for the executable one in the
  // second.
  EXPECT_EQ(find_executable("tool", a.path() + ":" + b.path(), std::nullopt), exe_b);
  // A "~" entry is expanded with the home argument, and that directory is searched first.
  EXPECT_EQ(find_executable("tool", "~/bin:" + b.path(), home.path()), home.path() + "/bin/tool");
  EXPECT_EQ(find_executable("tool", a.path(), std::nullopt), std::nullopt);
  // A directory is not accepted as an executable.
  EXPECT_EQ(find_executable("dir", a.path(), std::nullopt), std::nullopt);
  // An empty PATH yields nothing.
  EXPECT_EQ(find_executable("tool", "", std::nullopt), std::nullopt);
}

TEST(BubblewrapProbe, ReportsTheToolsWords) {
  ScratchDir bin;
  const std::string path = bin.file("bwrap");
  std::ofstream(path) << "#!/bin/sh\necho '  bwrap: no user namespaces \xFF ' >&2\nexit 3\n";
  ::chmod(path.c_str(), 0755);
  auto r = BubblewrapBackend(path).probe();
  ASSERT_FALSE(r.ok());
  // Exit code 3 appears as wait status 768 (3 shifted left by eight); the tool's stderr is trimmed
  // at both ends and the invalid byte becomes U+FFFD.
  EXPECT_EQ(r.error().text(),
            "isolation tool not available: bwrap probe exited ExitStatus(unix_wait_status(768)): bwrap: no user "
            "namespaces \xEF\xBF\xBD");
  // White space is Unicode's: a no-break space at either end goes too.
  std::ofstream(path) << "#!/bin/sh\nprintf '\\302\\240bwrap: refused\\302\\240\\n' >&2\nexit 1\n";
  // The script was rewritten in place, so the file keeps the 0755 mode set above; exit 1 appears
  // as status 256.
  auto nbsp = BubblewrapBackend(path).probe();
  ASSERT_FALSE(nbsp.ok());
  EXPECT_EQ(nbsp.error().text(),
            "isolation tool not available: bwrap probe exited ExitStatus(unix_wait_status(256)): bwrap: refused");
  // With no path the probe reports bwrap missing from PATH; with a path to nothing it reports the
  // spawn error's text.
  auto none = BubblewrapBackend(std::nullopt).probe();
  EXPECT_EQ(none.error().text(), "isolation tool not available: bwrap not on PATH");
  auto gone = BubblewrapBackend(bin.file("missing")).probe();
  EXPECT_EQ(gone.error().text(), "isolation tool not available: bwrap probe failed: No such file or directory (os error 2)");
  // Only when a real bwrap is installed must the probe succeed.
  if (auto real = find_bwrap()) {
    EXPECT_TRUE(BubblewrapBackend(real).probe().ok());
  }
}

TEST(MakeBackend, KindsMapToObjects) {
  // Each kind maps to a backend of the same kind, except SandboxExec, which gives a None backend.
  EXPECT_EQ(make_backend(BackendKind::Bubblewrap, "/x")->kind(), BackendKind::Bubblewrap);
  EXPECT_EQ(make_backend(BackendKind::UsernsLite, std::nullopt)->kind(), BackendKind::UsernsLite);
  EXPECT_EQ(make_backend(BackendKind::SandboxExec, std::nullopt)->kind(), BackendKind::None);
  EXPECT_EQ(make_backend(BackendKind::None, std::nullopt)->kind(), BackendKind::None);
}

}  // namespace
}  // namespace sandbox::core
