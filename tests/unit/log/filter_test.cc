/*
 * Checks two parts of the logging code: the filter built from a directive string, which decides by
 * level and target whether a line is written, and format_line, which renders a time stamp, a
 * padded level, the message and key=value fields. The filter cases feed parse_env an optional
 * string and ask enabled() about one level and target. The line tests match the plain output
 * against a regular expression and look for fixed ANSI sequences in the coloured one.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <regex>

namespace sandbox::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* env;  // nullptr: unset
    Level level;
    const char* target;
    bool expected;
  };
  // Unset means info for every target, while an empty string enables nothing. A target directive
  // covers its children by prefix. One bad directive anywhere drops the whole string to info, so
  // debug becomes false again.
  const Case cases[] = {
      {nullptr, Level::Info, "sandbox_server", true},
      {nullptr, Level::Error, "sandbox_core::proxy", true},
      {nullptr, Level::Debug, "sandbox_server", false},
      {"", Level::Error, "sandbox_server", false},
      {"debug", Level::Debug, "sandbox_server", true},
      {"debug", Level::Trace, "sandbox_server", false},
      {"info,sandbox_core::proxy=debug", Level::Debug, "sandbox_core::proxy", true},
      {"info,sandbox_core::proxy=debug", Level::Debug, "sandbox_core::backend", false},
      {"info,sandbox_core::proxy=debug", Level::Info, "sandbox_server", true},
      {"sandbox_core=warn", Level::Info, "sandbox_core::proxy", false},
      {"sandbox_core=warn", Level::Warn, "sandbox_core::proxy", true},
      {"sandbox_core=warn", Level::Error, "sandbox_server", false},  // no default directive
      {"sandbox_core", Level::Trace, "sandbox_core::backend", true},  // a target alone: every level
      {",,debug,,", Level::Debug, "x", true},                      // empty pieces are skipped
      {"WARN", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      {"info,sandbox_core=bogus", Level::Info, "x", true},       // one bad directive: all of it is "info"
      {"debug,sandbox_core=bogus", Level::Debug, "x", false},
      {"debug,=info", Level::Debug, "x", false},
      {"debug,a b", Level::Debug, "x", false},
  };
  for (const Case& c : cases) {
    Filter f = Filter::parse_env(c.env);
    EXPECT_EQ(f.enabled(c.level, c.target), c.expected)
        << (c.env ? c.env : "<unset>") << " " << static_cast<int>(c.level) << " " << c.target;
  }
}

TEST(LogLine, PlainFormat) {
  std::string line = format_line(Level::Info, "sandbox-server listening",
                                 {text("version", "0.0.1-beta.0"), display("addr", "0.0.0.0:50051"),
                                  num("port", 443), boolean("ok", true), text("q", "a\"b\\c\nd\x01")},
                                 false);
  std::regex re(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO sandbox-server listening version="0\.0\.1-beta\.0" addr=0\.0\.0\.0:50051 port=443 ok=true q="a\\"b\\\\c\\nd\\u\{1\}"\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_NE(format_line(Level::Warn, "m", {}, false).find("Z  WARN m\n"), std::string::npos);
  EXPECT_NE(format_line(Level::Error, "m", {}, false).find("Z ERROR m\n"), std::string::npos);
  EXPECT_NE(format_line(Level::Debug, "m", {}, false).find("Z DEBUG m\n"), std::string::npos);
}

TEST(LogLine, ColourFormat) {
  std::string line = format_line(Level::Warn, "msg", {text("k", "v")}, true);
  EXPECT_TRUE(line.starts_with("\x1b[2m")) << line;                       // dimmed time
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m msg"), std::string::npos) << line;  // yellow level
  // The key is italic and the equals sign dimmed, while the value keeps its quotes and no colour.
  EXPECT_NE(line.find("\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\"v\""), std::string::npos) << line;
}

}  // namespace
}  // namespace sandbox::log
