// Process-level behaviour: the passthrough warning once per process, and the backends run by an
// unprivileged user (this binary re-run under setpriv with a test filter).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "backend_support.h"
#include "log/log.h"

namespace sandbox::core {
namespace {

using testing::ScratchDir;

TEST(PassthroughChild, TwoSpawns) {
  if (std::getenv("SANDBOX_PASSTHROUGH_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of PassthroughWarning";
  log::configure_from_env();
  PassthroughBackend backend;
  for (int i = 0; i < 2; ++i) {
    auto child = backend.spawn(testing::shell_spec("/", "true"));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child->wait().ok());
  }
  std::cout << "SPAWNED" << std::endl;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(PassthroughWarning, OncePerProcessWhateverTheFilter) {
  const std::string warning = "WARN backend=none: running without isolation. Do NOT use for untrusted code.";
  const std::vector<std::string> argv = {testing::self_exe(), "--gtest_filter=PassthroughChild.TwoSpawns"};
  auto shown = testing::run_program(argv, {"SANDBOX_PASSTHROUGH_CHILD=1", "NO_COLOR=1"});
  EXPECT_EQ(count(shown.out, "SPAWNED"), 1) << shown.out;
  EXPECT_EQ(count(shown.out, warning), 1) << shown.out;
  auto filtered = testing::run_program(argv, {"SANDBOX_PASSTHROUGH_CHILD=1", "NO_COLOR=1", "SANDBOX_LOG=error"});
  EXPECT_EQ(count(filtered.out, "SPAWNED"), 1) << filtered.out;
  EXPECT_EQ(count(filtered.out, "running without isolation"), 0) << filtered.out;
}

TEST(Unprivileged, BackendsRunAsNobody) {
  if (!testing::running_as_root()) GTEST_SKIP() << "already unprivileged";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  const std::string exe = testing::self_exe();
  auto reach = testing::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "/bin/sh", "-c", "test -x \"$0\"", exe},
                                    {"PATH=/usr/bin:/bin"});
  if (reach.code() != 0) GTEST_SKIP() << "the unit-test binary is not reachable for user 65534";
  auto r = testing::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe,
                                 "--gtest_filter=Backends/*:UsernsLite*:Bubblewrap*:-*I386*"},
                                {"PATH=/usr/bin:/bin", "NO_COLOR=1", "HOME=/nonexistent"},
                                std::chrono::seconds(240));
  EXPECT_EQ(r.code(), 0) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0) << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos);
  EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos);
}

}  // namespace
}  // namespace sandbox::core
