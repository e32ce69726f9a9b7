/*
 * Tests for command-line parsing of the server options, the settings built from them, and
 * error-report formatting. parse prepends a program path and answers variable lookups from a map,
 * so each case sets exactly the command line and environment it needs. ok and error_of wrap parse
 * for the success and usage-error paths. The config tests feed parsed Args into build_config and
 * check sizes converted from MiB to bytes.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <map>

#include "rpc/server.h"
#include "server/startup.h"

namespace sandbox::server {
namespace {

using Env = std::map<std::string, std::string>;

ParseOutcome parse(std::vector<std::string> args, const Env& env = {}) {
  // parse_args expects the program path as the first element, as in argv.
  args.insert(args.begin(), "/usr/local/bin/sandbox-server");
  // Variables absent from the map return nullopt, so an entry holding an empty string still counts
  // as set.
  return parse_args(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

Args ok(std::vector<std::string> args, const Env& env = {}) {
  ParseOutcome o = parse(std::move(args), env);
  // On failure the exit text is printed and a default Args is returned, so the caller's checks
  // still run.
  EXPECT_TRUE(o.args.has_value()) << (o.exit ? o.exit->text : "");
  return o.args.value_or(Args{});
}

// The first line of a usage error, without "error: ".
std::string error_of(std::vector<std::string> args, const Env& env = {}) {
  ParseOutcome o = parse(std::move(args), env);
  if (!o.exit) return "<parsed>";
  // A usage error exits with status 2 on stderr; its text starts with error: and ends with a
  // pointer to --help.
  EXPECT_EQ(o.exit->status, 2);
  EXPECT_TRUE(o.exit->to_stderr);
  EXPECT_TRUE(o.exit->text.starts_with("error: ")) << o.exit->text;
  EXPECT_NE(o.exit->text.find("\n\nFor more information, try '--help'.\n"), std::string::npos) << o.exit->text;
  // 7 is the length of the error: prefix with its space; the result stops at the first blank line,
  // so a multi-line message keeps its indented second line.
  std::string text = o.exit->text.substr(7);
  return text.substr(0, text.find("\n\n"));
}

TEST(Options, Defaults) {
  Args a = ok({});
  EXPECT_EQ(a.addr.to_string(), "0.0.0.0:50051");
  EXPECT_EQ(a.max_runtime_s, 300u);
  EXPECT_EQ(a.mem_ceiling_mb, 1024u);
  EXPECT_EQ(a.cpu_ceiling_milli, 4000u);
  EXPECT_EQ(a.fsize_ceiling_mb, 256u);
  EXPECT_EQ(a.python, "python3");
  EXPECT_EQ(a.work_dir, "/work");
  EXPECT_FALSE(a.force_no_network);
  // fetch_root is unset by default; build_config later fills it from work_dir.
  EXPECT_FALSE(a.fetch_root.has_value());
  EXPECT_EQ(a.max_put_bytes_mb, 64u);
  EXPECT_EQ(a.max_get_bytes_mb, 64u);
}

TEST(Options, CommandLineBeatsEnvironmentBeatsDefault) {
  Env env = {{"SANDBOX_ADDR", "127.0.0.1:9000"}, {"SANDBOX_MAX_RUNTIME_S", "7"}, {"SANDBOX_PYTHON", ""},
             {"SANDBOX_FETCH_ROOT", ""}, {"SANDBOX_FORCE_NO_NETWORK", "1"}};
  // The command line sets addr and the flag, and the environment supplies the rest; values it
  // leaves unset fall back to the defaults.
  Args a = ok({"--addr", "0.0.0.0:1", "--force-no-network"}, env);
  EXPECT_EQ(a.addr.to_string(), "0.0.0.0:1");
  EXPECT_EQ(a.max_runtime_s, 7u);
  EXPECT_EQ(a.python, "");                       // an empty variable counts as set
  ASSERT_TRUE(a.fetch_root.has_value());         // present and empty, not absent
  EXPECT_EQ(*a.fetch_root, "");
  EXPECT_TRUE(a.force_no_network);               // the flag wins whatever the variable holds
  // The bracketed IPv6 form is accepted and printed back the same way.
  EXPECT_EQ(ok({"--addr=[::1]:50051"}).addr.to_string(), "[::1]:50051");
  // The = form splits only at the first =, so the value may contain one.
  EXPECT_EQ(ok({"--work-dir=/a=b"}).work_dir, "/a=b");
}

TEST(Options, ForceNoNetworkFromEnvironment) {
  EXPECT_TRUE(ok({}, {{"SANDBOX_FORCE_NO_NETWORK", "true"}}).force_no_network);
  EXPECT_FALSE(ok({}, {{"SANDBOX_FORCE_NO_NETWORK", "false"}}).force_no_network);
  // From the environment the flag needs exactly true or false; other spellings and other case are
  // refused, and an empty variable counts as a missing value.
  EXPECT_EQ(error_of({}, {{"SANDBOX_FORCE_NO_NETWORK", "1"}}),
            "invalid value '1' for '--force-no-network'\n  [possible values: true, false]");
  EXPECT_EQ(error_of({}, {{"SANDBOX_FORCE_NO_NETWORK", "TRUE"}}),
            "invalid value 'TRUE' for '--force-no-network'\n  [possible values: true, false]");
  EXPECT_EQ(error_of({}, {{"SANDBOX_FORCE_NO_NETWORK", ""}}),
            "a value is required for '--force-no-network' but none was supplied");
}

TEST(Options, ValueParsers) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // usage error, or "<parsed>"
  };
  // An address needs a numeric IP and a port up to 65535, with IPv6 in brackets. Integers take a
  // leading plus but no space. An over-long run of digits is reported as too large before a later
  // letter is reached. A value starting with - after a space is read as another flag, while the =
  // form passes it on as a bad digit. Each option may appear once, and positional words are
  // refused.
  const Case cases[] = {
      {{"--addr", "localhost:50051"}, "invalid value 'localhost:50051' for '--addr <ADDR>': invalid socket address syntax"},
      {{"--addr", "50051"}, "invalid value '50051' for '--addr <ADDR>': invalid socket address syntax"},
      {{"--addr", "1.2.3.4:65536"}, "invalid value '1.2.3.4:65536' for '--addr <ADDR>': invalid socket address syntax"},
      {{"--addr", "::1:80"}, "invalid value '::1:80' for '--addr <ADDR>': invalid socket address syntax"},
      {{"--addr", "[::]:50051"}, "<parsed>"},
      {{"--max-runtime-s", "18446744073709551615"}, "<parsed>"},
      {{"--max-runtime-s", "+5"}, "<parsed>"},
      {{"--max-runtime-s", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--max-runtime-s <MAX_RUNTIME_S>': number too large to fit in target type"},
      {{"--max-runtime-s", "99999999999999999999x"},
       "invalid value '99999999999999999999x' for '--max-runtime-s <MAX_RUNTIME_S>': number too large to fit in "
       "target type"},
      {{"--max-runtime-s", "1x99999999999999999999"},
       "invalid value '1x99999999999999999999' for '--max-runtime-s <MAX_RUNTIME_S>': invalid digit found in string"},
      {{"--max-runtime-s", "-1"}, "a value is required for '--max-runtime-s <MAX_RUNTIME_S>' but none was supplied"},
      {{"--max-runtime-s=-1"}, "invalid value '-1' for '--max-runtime-s <MAX_RUNTIME_S>': invalid digit found in string"},
      {{"--mem-ceiling-mb", " 1"}, "invalid value ' 1' for '--mem-ceiling-mb <MEM_CEILING_MB>': invalid digit found in string"},
      {{"--mem-ceiling-mb="}, "invalid value '' for '--mem-ceiling-mb <MEM_CEILING_MB>': cannot parse integer from empty string"},
      {{"--mem-ceiling-mb=+"}, "invalid value '+' for '--mem-ceiling-mb <MEM_CEILING_MB>': invalid digit found in string"},
      {{"--cpu-ceiling-milli", "4294967295"}, "<parsed>"},
      {{"--cpu-ceiling-milli", "4294967296"},
       "invalid value '4294967296' for '--cpu-ceiling-milli <CPU_CEILING_MILLI>': 4294967296 is not in 0..=4294967295"},
      {{"--max-put-bytes-mb", "0"}, "<parsed>"},
      {{"--work-dir", "/a", "--work-dir", "/b"}, "the argument '--work-dir <WORK_DIR>' cannot be used multiple times"},
      {{"--force-no-network", "--force-no-network"}, "the argument '--force-no-network' cannot be used multiple times"},
      {{"--force-no-network=true"}, "unexpected value 'true' for '--force-no-network' found; no more were expected"},
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"serve"}, "unexpected argument 'serve' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"--", "x"}, "unexpected argument 'x' found"},
      {{"--python"}, "a value is required for '--python <PYTHON>' but none was supplied"},
      {{std::string("--python=\xff")}, "invalid UTF-8 was detected in one or more arguments"},
  };
  for (const Case& c : cases) {
    // c.args[0] names the failing case in the message.
    EXPECT_EQ(error_of(c.args), c.expected) << c.args[0];
  }
  // A bad value from the environment is reported under the option's name, the same as one given on
  // the command line.
  EXPECT_EQ(error_of({}, {{"SANDBOX_CPU_CEILING_MILLI", "x"}}),
            "invalid value 'x' for '--cpu-ceiling-milli <CPU_CEILING_MILLI>': invalid digit found in string");
}

TEST(Options, HelpAndVersion) {
  // --version and -V print to stdout and exit 0.
  ParseOutcome v = parse({"--version"});
  ASSERT_TRUE(v.exit);
  EXPECT_EQ(v.exit->text, "sandbox-server 0.0.1-beta.0\n");
  EXPECT_EQ(v.exit->status, 0);
  EXPECT_FALSE(v.exit->to_stderr);
  EXPECT_EQ(parse({"-V"}).exit->text, v.exit->text);

  // Help shows each option's variable with its current value, empty when unset, along with its
  // default; --addr is listed before --max-get-bytes-mb.
  ParseOutcome h = parse({"-h"}, {{"SANDBOX_WORK_DIR", "/srv/w"}});
  ASSERT_TRUE(h.exit);
  EXPECT_EQ(h.exit->status, 0);
  const std::string& t = h.exit->text;
  EXPECT_TRUE(t.starts_with("ConnectRPC sandbox server (orvane-sandbox).\n")) << t;
  EXPECT_NE(t.find("Usage: sandbox-server [OPTIONS]"), std::string::npos);
  EXPECT_NE(t.find("[env: SANDBOX_WORK_DIR=/srv/w]"), std::string::npos);
  EXPECT_NE(t.find("[env: SANDBOX_ADDR=]"), std::string::npos);
  EXPECT_NE(t.find("[default: 0.0.0.0:50051]"), std::string::npos);
  EXPECT_NE(t.find("Per-call cap on `PutBytes` payload size (MB). 0 = no cap"), std::string::npos);
  EXPECT_LT(t.find("--addr <ADDR>"), t.find("--max-get-bytes-mb <MAX_GET_BYTES_MB>"));
  EXPECT_NE(t.find("Print help"), std::string::npos);
  EXPECT_NE(t.find("Print version"), std::string::npos);
  // A bad variable does not stop help.
  EXPECT_EQ(parse({"--help"}, {{"SANDBOX_ADDR", "nope"}}).exit->status, 0);
}

TEST(Config, MibToBytesSaturates) {
  // This is a saturating multiply by 2^20: 2^44 - 1 MiB is the largest input that fits, and 2^44
  // MiB would be 2^64 bytes, so it and anything above give UINT64_MAX.
  EXPECT_EQ(mib_to_bytes(0), 0u);
  EXPECT_EQ(mib_to_bytes(64), 67108864u);
  EXPECT_EQ(mib_to_bytes(17592186044415ull), UINT64_MAX - 1048575u);  // 2^64 - 2^20
  EXPECT_EQ(mib_to_bytes(17592186044416ull), UINT64_MAX);
  EXPECT_EQ(mib_to_bytes(UINT64_MAX), UINT64_MAX);
}

TEST(Config, BodyLimit) {
  // These are the same expectations as the rpc test, in absolute bytes: 64 MiB plus 4 MiB is 68 ×
  // 1048576 = 71303168.
  EXPECT_EQ(rpc::body_limit_for_put_cap(0), UINT64_MAX);
  EXPECT_EQ(rpc::body_limit_for_put_cap(1), 5242880u);
  EXPECT_EQ(rpc::body_limit_for_put_cap(64), 71303168u);
  EXPECT_EQ(rpc::body_limit_for_put_cap(17592186044411ull), UINT64_MAX - 1048575u);
  EXPECT_EQ(rpc::body_limit_for_put_cap(17592186044412ull), UINT64_MAX);
  EXPECT_EQ(rpc::body_limit_for_put_cap(17592186044416ull), UINT64_MAX);
}

TEST(Config, BuiltFromDefaults) {
  // fetch_root takes the work directory when unset, while --fetch-root= gives an empty root rather
  // than the default.
  service::ServerConfig c = build_config(ok({}));
  EXPECT_EQ(c.fetch_root, "/work");
  EXPECT_EQ(c.max_runtime, std::chrono::seconds(300));
  EXPECT_EQ(c.max_put_bytes, 67108864u);
  // MiB ceilings become bytes: 1024 × 1048576 = 1073741824 and 256 × 1048576 = 268435456.
  EXPECT_EQ(c.resource_ceiling.memory_bytes, 1073741824u);
  EXPECT_EQ(c.resource_ceiling.ephemeral_storage_bytes, 268435456u);
  EXPECT_EQ(c.resource_ceiling.cpu_milli, 4000u);
  EXPECT_EQ(c.resource_ceiling.gpu, 0u);
  EXPECT_EQ(c.max_get_bytes, 67108864u);
  EXPECT_EQ(build_config(ok({"--fetch-root="})).fetch_root, "");
}

TEST(ErrorReport, Forms) {
  // With no context the report is one Error line; each context layer becomes the headline and
  // pushes the older messages into Caused by.
  EXPECT_EQ(format_error_report(Error("Address already in use (os error 98)")),
            "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(format_error_report(Error::from_errno(13).context("create work dir /work").context("init service")),
            "Error: init service\n\nCaused by:\n    0: create work dir /work\n    1: Permission denied (os error 13)\n");
  // A single cause is printed without a number. With several, each is numbered, and later lines of
  // a multi-line message are indented to line up under its text.
  EXPECT_EQ(format_error_report(Error("two\nlines").context("top")), "Error: top\n\nCaused by:\n    two\n    lines\n");
  EXPECT_EQ(format_error_report(Error("c\nd").context("b").context("a")),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n");
}

}  // namespace
}  // namespace sandbox::server
