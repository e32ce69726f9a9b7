/*
 * These tests check the exact bwrap argument list that bwrap_arguments builds from an ExecSpec,
 * the host work directory and the system paths to bind read-only, without running bwrap. Expected
 * lists are assembled with prefix, append_ro and default_path in the order bwrap receives them.
 * That order is namespace and mount setup, read-only binds, the work-directory bind and chdir, a
 * cleared environment with PATH and HOME, then capability and hostname flags before the command.
 * Further tests pin the order in which bad specs are rejected, GPU device binds, the shared
 * system-path list and spawn's early errors.
 */
#include "core/backend/bubblewrap.h"

#include <gtest/gtest.h>

#include <fstream>

#include "backend_support.h"
#include "core/backend/selection.h"
#include "core/proxy/allow_list.h"

namespace sandbox::core {
namespace {

using testing::ScratchDir;

// These are the leading tokens of every list. Without the network flag there are 7 flags plus 10
// mount tokens, 17 in all, which is the slice OpenAndAllowListKeepTheNetwork compares.
std::vector<std::string> prefix(bool unshare_net) {
  std::vector<std::string> a = {"--die-with-parent", "--new-session", "--unshare-user", "--unshare-ipc",
                                "--unshare-uts",     "--unshare-cgroup", "--unshare-pid"};
  if (unshare_net) a.emplace_back("--unshare-net");
  for (const char* s : {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs", "/dev/shm"}) {
    a.emplace_back(s);
  }
  return a;
}

// Passing every candidate, whether or not it exists, keeps the expected lists independent of which
// system directories this host has.
std::vector<std::string> all_system_paths() {
  return {SYSTEM_RO_BIND_CANDIDATES.begin(), SYSTEM_RO_BIND_CANDIDATES.end()};
}

void append_ro(std::vector<std::string>& a, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    a.emplace_back("--ro-bind");
    a.push_back(p);
    a.push_back(p);
  }
}

// PATH inside is the home's .local/bin followed by DEFAULT_PATH. With no HOME in env, the working
// directory takes the home's place, as BlockedNetworkFullList shows.
std::string default_path(const std::string& home) { return home + "/.local/bin:" + std::string(DEFAULT_PATH); }

class BwrapArguments : public ::testing::Test {
 protected:
  // host_ is a real directory on the host; work_ is only the path it is bound at inside the
  // sandbox and need not exist on the host.
  ScratchDir host_;
  const std::string work_ = "/work/session";
  ExecSpec spec_ = [this] {
    ExecSpec s = testing::shell_spec(host_.path(), "echo S");
    s.working_dir = work_;
    return s;
  }();
};

TEST_F(BwrapArguments, BlockedNetworkFullList) {
  auto args = bwrap_arguments(spec_, host_.path(), all_system_paths());
  ASSERT_TRUE(args.ok()) << args.error().text();
  auto want = prefix(true);
  append_ro(want, all_system_paths());
  // host_ is bound at work_ and becomes the current directory. With no env given, HOME is work_
  // and PATH begins with work_/.local/bin.
  for (const std::string& s : {std::string("--bind"), host_.path(), work_, std::string("--chdir"), work_,
                               std::string("--clearenv"), std::string("--setenv"), std::string("PATH"),
                               default_path(work_), std::string("--setenv"), std::string("HOME"), work_}) {
    want.push_back(s);
  }
  for (const char* s : {"--cap-drop", "ALL", "--hostname", "sandbox", "--", "sh", "-c", "echo S"}) want.emplace_back(s);
  EXPECT_EQ(*args, want);
}

TEST_F(BwrapArguments, OpenAndAllowListKeepTheNetwork) {
  auto list = proxy::parse_allow_list({"10.0.0.0/8", "*.example.org"});
  ASSERT_TRUE(list.ok());
  const auto shared = std::make_shared<const proxy::AllowList>(std::move(*list));
  // Both the open and the allow-list policy leave the network namespace unshared; only the blocked
  // policy adds --unshare-net.
  for (auto policy : {NetworkPolicy::open(), NetworkPolicy::allow_list(shared)}) {
    spec_.network = policy;
    auto args = bwrap_arguments(spec_, host_.path(), all_system_paths());
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(std::count(args->begin(), args->end(), "--unshare-net"), 0);
    EXPECT_EQ(std::vector<std::string>(args->begin(), args->begin() + 17), prefix(false));
  }
}

// Returns the tokens after the first occurrence of marker, or an empty list when the marker is
// absent, so the comparison that follows then fails rather than reading past the end.
std::vector<std::string> after(const std::vector<std::string>& a, const std::string& marker) {
  auto it = std::find(a.begin(), a.end(), marker);
  return it == a.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, a.end());
}

TEST_F(BwrapArguments, HomeAndPathFromEnv) {
  spec_.env = {{"HOME", "/home/d"}, {"PATH", "/opt/bin"}, {"A", "1"}};
  auto args = bwrap_arguments(spec_, host_.path(), {});
  ASSERT_TRUE(args.ok());
  // The default PATH is still written first and follows HOME; there is no default HOME; the env
  // entries come after it in map order, so its PATH wins inside.
  const std::vector<std::string> want = {"--setenv", "PATH", default_path("/home/d"), "--setenv", "A", "1",
                                         "--setenv", "HOME", "/home/d", "--setenv", "PATH", "/opt/bin",
                                         "--cap-drop", "ALL", "--hostname", "sandbox", "--", "sh", "-c", "echo S"};
  EXPECT_EQ(after(*args, "--clearenv"), want);
}

TEST_F(BwrapArguments, ExtraPathsSkippedWhenMissingAndCheckedForUtf8) {
  ScratchDir ro, rw;
  // Read-only extras come before the work-directory bind, and read-write extras come after
  // --chdir. Paths that don't exist are dropped, including the non-UTF-8 one, so for extras the
  // existence check comes before the encoding check.
  spec_.extra_read_only_paths = {ro.path(), "/nonexistent-\xFF"};
  spec_.extra_read_write_paths = {"/nonexistent-rw", rw.path()};
  auto args = bwrap_arguments(spec_, host_.path(), {});
  ASSERT_TRUE(args.ok()) << args.error().text();
  auto tail = after(*args, "/dev/shm");
  const std::vector<std::string> want = {"--ro-bind", ro.path(), ro.path(), "--bind", host_.path(), work_,
                                         "--chdir",   work_,     "--bind",  rw.path(), rw.path(), "--clearenv"};
  EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + static_cast<long>(want.size())), want);
}

TEST_F(BwrapArguments, InvalidSpecsInCheckOrder) {
  ScratchDir bad_parent;
  // This creates an existing directory whose name is not valid UTF-8; Linux allows any byte except
  // / and NUL in a name.
  const std::string bad = bad_parent.path() + "/\xFF";
  ASSERT_EQ(::mkdir(bad.c_str(), 0755), 0);
  struct Case {
    std::string host;
    std::vector<std::string> ro;
    std::vector<std::string> rw;
    std::string working;
    std::string want;
  };
  const std::string lossy_missing = "/no/such/\xEF\xBF\xBD";
  // The rows show the order of checks. host_work_dir must exist (a missing one is reported with
  // invalid bytes replaced, and a missing relative path fails here), then it must be absolute.
  // After that the UTF-8 checks run on extra_read_only_paths, host_work_dir, working_dir and
  // extra_read_write_paths in that order. Each row also breaks the later checks, so only the first
  // failing check can produce the expected message.
  const std::vector<Case> cases = {
      {"/no/such/\xFF", {}, {}, work_, "invalid spec: host_work_dir does not exist: " + lossy_missing},
      {"relative/missing", {}, {}, work_, "invalid spec: host_work_dir does not exist: relative/missing"},
      {".", {}, {}, work_, "invalid spec: host_work_dir must be absolute: ."},
      {host_.path(), {bad}, {bad}, "\xFF", "invalid spec: extra_read_only_paths contains non-UTF-8"},
      {bad, {}, {bad}, "\xFF", "invalid spec: host_work_dir contains non-UTF-8"},
      {host_.path(), {}, {bad}, "/w\xFF", "invalid spec: working_dir contains non-UTF-8"},
      {host_.path(), {}, {bad}, work_, "invalid spec: extra_read_write_paths contains non-UTF-8"},
  };
  for (const auto& c : cases) {
    ExecSpec s = spec_;
    s.extra_read_only_paths = c.ro;
    s.extra_read_write_paths = c.rw;
    s.working_dir = c.working;
    auto args = bwrap_arguments(s, c.host, {});
    ASSERT_FALSE(args.ok()) << c.want;
    EXPECT_EQ(args.error().kind(), BackendError::Kind::InvalidSpec);
    EXPECT_EQ(args.error().text(), c.want);
  }
}

TEST_F(BwrapArguments, GpuNodesThatExistInOrder) {
  ScratchDir dev;
  const std::vector<std::string> nodes = {dev.file("nvidiactl"), dev.file("nvidia-uvm"), dev.file("nvidia0"),
                                          dev.file("nvidia1")};
  std::ofstream(nodes[0]) << "";
  std::ofstream(nodes[2]) << "";
  spec_.limits.gpu = 1;
  // The fourth argument lists the device nodes to consider. Only nodes[0] and nodes[2] exist, and
  // they get --dev-bind-try in list order right after the mounts, ahead of the work-directory
  // bind.
  auto args = bwrap_arguments(spec_, host_.path(), {}, nodes);
  ASSERT_TRUE(args.ok());
  auto tail = after(*args, "/dev/shm");
  const std::vector<std::string> want = {"--dev-bind-try", nodes[0], nodes[0], "--dev-bind-try", nodes[2], nodes[2],
                                         "--bind"};
  EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 7), want);
  // With no GPU requested, no node is bound even though two of them exist.
  spec_.limits.gpu = 0;
  auto none = bwrap_arguments(spec_, host_.path(), {}, nodes);
  EXPECT_EQ(std::count(none->begin(), none->end(), "--dev-bind-try"), 0);
}

TEST(BwrapSystemPaths, ExistingCandidatesInOrderAndStable) {
  const auto& paths = system_ro_bind_paths();
  EXPECT_FALSE(paths.empty());
  size_t next = 0;
  // Each path must appear among the candidates after the previous match, so the result keeps
  // candidate order and repeats none.
  for (const auto& p : paths) {
    auto it = std::find(SYSTEM_RO_BIND_CANDIDATES.begin() + static_cast<long>(next), SYSTEM_RO_BIND_CANDIDATES.end(), p);
    ASSERT_NE(it, SYSTEM_RO_BIND_CANDIDATES.end()) << p;
    next = static_cast<size_t>(it - SYSTEM_RO_BIND_CANDIDATES.begin()) + 1;
  }
  // Two calls return the same object.
  EXPECT_EQ(&paths, &system_ro_bind_paths());
}

TEST(BwrapSpawn, EarlyFailures) {
  ExecSpec spec = testing::shell_spec("/tmp", "true");
  spec.command.value = ExecCommand::Argv{};
  // With no tool, the tool error is reported ahead of the empty argv. Given a tool path, the empty
  // argv is the error.
  auto no_tool = BubblewrapBackend(std::nullopt).spawn(spec);
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error().text(), "isolation tool not available: bwrap");
  auto empty = BubblewrapBackend(std::string("/usr/bin/bwrap")).spawn(spec);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "invalid spec: argv is empty");
}

}  // namespace
}  // namespace sandbox::core
