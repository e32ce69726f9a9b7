/*
 * These tests pin the plain-value helpers of the backend layer: kind names, the text of each
 * BackendError kind, the argv produced by each ExecCommand variant, the CPU-time limit, the
 * Landlock plan per ABI, and the lossy and quoted text used in messages. Each is checked against
 * literal expected values.
 */
#include "core/backend/types.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/backend/landlock.h"
#include "core/backend/text.h"

namespace sandbox::core {
namespace {

TEST(BackendKind, Names) {
  EXPECT_EQ(backend_kind_name(BackendKind::Bubblewrap), "bubblewrap");
  EXPECT_EQ(backend_kind_name(BackendKind::UsernsLite), "userns-lite");
  EXPECT_EQ(backend_kind_name(BackendKind::SandboxExec), "sandbox-exec");
  EXPECT_EQ(backend_kind_name(BackendKind::None), "none");
  // The enum's order is fixed, with None as value 3.
  EXPECT_EQ(static_cast<int>(BackendKind::None), 3);
  EXPECT_EQ(name(BackendKind::UsernsLite), "userns-lite");
}

TEST(BackendError, TextForms) {
  EXPECT_EQ(BackendError::tool_unavailable("bwrap").text(), "isolation tool not available: bwrap");
  EXPECT_EQ(BackendError::invalid_spec("argv is empty").text(), "invalid spec: argv is empty");
  EXPECT_EQ(BackendError::setup_failed("boom", 256).text(),
            "backend setup failed: exit=ExitStatus(unix_wait_status(256)), stderr=boom");
  EXPECT_EQ(BackendError::other(Error("plain words")).text(), "plain words");
  EXPECT_EQ(BackendError::io(ENOENT).text(), "io: No such file or directory (os error 2)");
  EXPECT_EQ(BackendError::io(ENOENT).os_errno(), ENOENT);
  EXPECT_EQ(BackendError::io_text(std::string(NUL_BYTE_TEXT)).text(), "io: nul byte found in provided data");
}

TEST(CommandArgv, EachVariant) {
  EXPECT_EQ(command_argv(ExecCommand{ExecCommand::Shell{"echo hi"}}),
            (std::vector<std::string_view>{"sh", "-c", "echo hi"}));
  EXPECT_EQ(command_argv(ExecCommand{ExecCommand::Interpreter{"python3", "print(1)"}}),
            (std::vector<std::string_view>{"python3", "-c", "print(1)"}));
  EXPECT_EQ(command_argv(ExecCommand{ExecCommand::Argv{{"a", "b"}}}), (std::vector<std::string_view>{"a", "b"}));
  // An empty Argv gives an empty list rather than a fallback command.
  EXPECT_TRUE(command_argv(ExecCommand{ExecCommand::Argv{}}).empty());
}

TEST(CpuTimeLimit, Table) {
  struct Case {
    uint32_t milli;
    uint64_t secs;
    uint32_t nanos;
    uint64_t want;
  };
  // Read together, the rows give floor(milli × secs / 1000), with the product saturating at the
  // 64-bit maximum, at least 1 when both factors are non-zero, and nanoseconds ignored. For
  // example, 500 × 30 gives 15, 250 × 3 gives 0.75 raised to 1, 1500 × 1.999999999 s gives 1, and
  // the last row is 18446744073709551615 / 1000.
  const Case cases[] = {
      {500, 30, 0, 15},  {1, 1, 0, 1},    {2000, 10, 0, 20},  {1000, 0, 900'000'000, 0},
      {250, 3, 0, 1},    {0, 30, 0, 0},   {1500, 1, 999'999'999, 1},
      {4'294'967'295u, 18'446'744'073'709'551'615ull, 0, 18'446'744'073'709'551ull},  // saturates
  };
  for (const auto& c : cases) {
    ResourceLimits l;
    l.cpu_milli = c.milli;
    EXPECT_EQ(cpu_time_limit(l, Timeout{c.secs, c.nanos}), c.want) << c.milli << " x " << c.secs;
  }
}

TEST(LandlockPlan, ByAbi) {
  struct Case {
    int abi;
    uint64_t fs;
    uint64_t scoped;
    uint32_t size;
  };
  // Across the rows, handled_fs grows with each ABI up to 3 and then stays the same, attr_size
  // grows at ABIs 4 and 5, and scoped is set only from ABI 6 on.
  const Case cases[] = {{1, 0x1FFF, 0, 8},  {2, 0x3FFF, 0, 8},   {3, 0x7FFF, 0, 8},  {4, 0x7FFF, 0, 16},
                        {5, 0x7FFF, 0, 24}, {6, 0x7FFF, 0x2, 24}, {7, 0x7FFF, 0x2, 24}};
  for (const auto& c : cases) {
    const auto p = landlock_plan(c.abi);
    EXPECT_EQ(p.handled_fs, c.fs) << c.abi;
    EXPECT_EQ(p.scoped, c.scoped) << c.abi;
    EXPECT_EQ(p.attr_size, c.size) << c.abi;
  }
  // ABI 0 yields a plan that handles no file-system access.
  EXPECT_EQ(landlock_plan(0).handled_fs, 0u);
}

TEST(BackendText, LossyAndQuoted) {
  EXPECT_EQ(utf8_lossy("plain/\xC3\xA9"), "plain/\xC3\xA9");
  EXPECT_EQ(utf8_lossy("/tmp/\xFF" "x"), "/tmp/\xEF\xBF\xBD" "x");
  // A truncated sequence is one replacement, not one per byte.
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("Bubblewrap"), "\"Bubblewrap\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
  // C1 controls are not printable either; other non-ASCII text stays as it is.
  EXPECT_EQ(debug_quoted("x\xC2\x85y\x7F"), "\"x\\u{85}y\\u{7f}\"");
  EXPECT_EQ(debug_quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace sandbox::core
