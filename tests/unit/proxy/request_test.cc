/*
 * Unit tests for the proxy's request parsing: splitting a CONNECT target into host and port,
 * matching the method name, splitting and trimming on Unicode spaces, and reading request lines
 * from a socket through LineReader. The socket tests build a connected pair, write the request
 * into the far end and close it so the reader sees end of input. They then check what read_line,
 * skip_request_headers and buffered return, including the exact error texts for over-long lines,
 * too many header lines and invalid UTF-8.
 */
#include "core/proxy/request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/proxy/socket.h"
#include "core/proxy/text.h"

namespace sandbox::proxy {
namespace {

// Each case maps a target to the expected host and port, or to nullopt for a refusal. The cases
// show that brackets are stripped without checking what they hold, an unbracketed IPv6 form splits
// at its last colon, and an empty host is kept. A port may have a leading plus or zeros, but not a
// space, trailing junk, a sign alone or a value above 65535.
TEST(ConnectTarget, Table) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, uint16_t>> want;
  };
  using P = std::pair<std::string, uint16_t>;
  std::vector<Case> cases{
      {"example.com:443", P{"example.com", 443}},
      {"[::1]:8080", P{"::1", 8080}},
      {"::1:8080", P{"::1", 8080}},
      {"[not-an-ip]:1", P{"not-an-ip", 1}},
      {"[]:1", P{"", 1}},
      {":80", P{"", 80}},
      {"h:0", P{"h", 0}},
      {"h:65535", P{"h", 65535}},
      {"h:+80", P{"h", 80}},
      {"h:0080", P{"h", 80}},
      {"[::1]8080", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:-1", std::nullopt},
      {"example.com:+", std::nullopt},
      {"example.com: 80", std::nullopt},
      {"example.com:8x", std::nullopt},
      {"example.com", std::nullopt},
      {"h:99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_connect_target(c.target), c.want) << c.target;
}

TEST(ConnectMethod, OnlyConnectInAnyCase) {
  // The match ignores ASCII case but not length: a trailing space, an extra or missing letter and
  // a non-ASCII first byte all fail.
  for (const char* yes : {"CONNECT", "connect", "CoNnEcT"}) EXPECT_TRUE(is_connect_method(yes)) << yes;
  for (const char* no : {"GET", "CONNECTX", "CONNEC", "", "CONNECT ", "\xc3\xa7onnect"})
    EXPECT_FALSE(is_connect_method(no)) << no;
}

TEST(RequestText, SplitAndTrimOnUnicodeSpace) {
  std::vector<std::string_view> want{"CONNECT", "a:1", "HTTP/1.1"};
  // Tab, CR, LF and the non-ASCII space characters all separate fields, and runs of them, leading
  // or trailing, yield no empty fields.
  EXPECT_EQ(split_unicode_space("  CONNECT\ta:1\u00a0\u2003HTTP/1.1\r\n"), want);
  EXPECT_TRUE(split_unicode_space(" \r\n").empty());
  // Only the end is trimmed; the inner space between GET and x stays.
  EXPECT_EQ(trim_unicode_space_end("GET x\r\n\u3000"), "GET x");
}

// A socket pair whose far end the test writes into.
struct Pair {
  Fd near, far;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    near = Fd(sv[0]);
    far = Fd(sv[1]);
  }
  // ASSERT inside a helper only returns from write, so a failed send marks the test failed without
  // stopping it.
  void write(std::string_view s) { ASSERT_TRUE(send_all(far.get(), s).ok()); }
};

TEST(LineReader, LinesRemainderAndEnd) {
  Pair p;
  p.write("CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\nearly");
  // Closing the far end lets the reader see end of input after the last bytes.
  p.far.reset();
  LineReader r(p.near.get());
  std::string line;
  ASSERT_TRUE(r.read_line(line).ok());
  EXPECT_EQ(line, "CONNECT a:1 HTTP/1.1\r\n");
  // The bytes after the blank line that ends the headers stay in the reader's buffer rather than
  // being dropped.
  ASSERT_TRUE(skip_request_headers(r).ok());
  EXPECT_EQ(r.buffered(), "early");
  ASSERT_TRUE(r.read_line(line).ok());
  EXPECT_EQ(line, "early");  // the last line needs no line feed
  ASSERT_TRUE(r.read_line(line).ok());
  EXPECT_EQ(line, "");  // end of input
}

TEST(LineReader, BoundsAndEncodingErrors) {
  struct Case {
    std::string input;
    bool headers;  // read a request line, then the headers
    std::string error;
  };
  std::string many_headers = "CONNECT a:1\r\n";
  for (int i = 0; i < 101; ++i) many_headers += "X: y\r\n";
  many_headers += "\r\n";
  std::string hundred_headers = "CONNECT a:1\r\n";
  for (int i = 0; i < 100; ++i) hundred_headers += "X: y\r\n";
  hundred_headers += "\r\n";
  std::vector<Case> cases{
      {std::string(8193, 'a') + "\n", false, "malformed request: line longer than 8192 bytes"},
      {std::string(8191, 'a') + "\n", false, ""},
      {"CONNECT a:1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n", true,
       "malformed request: line longer than 8192 bytes"},
      {many_headers, true, "malformed request: more than 100 header lines"},
      {hundred_headers, true, ""},
      {"CONNECT \xff:1\r\n", false, "stream did not contain valid UTF-8"},
      {"CONNECT a:1\r\nX: \xc0\x80\r\n\r\n", true, "stream did not contain valid UTF-8"},
      {"CONNECT a:1\r\nX: y\r\n", true, ""},  // end of input ends the headers
  };
  for (const Case& c : cases) {
    Pair p;
    // A separate writer thread lets the reader drain the socket while a long input is still being
    // sent; the far end is closed afterwards so the reader reaches end of input.
    std::thread writer([&] { (void)send_all(p.far.get(), c.input); p.far.reset(); });
    LineReader r(p.near.get());
    std::string line;
    auto status = r.read_line(line);
    // Headers are only read when the request line was read without error.
    if (status.ok() && c.headers) status = skip_request_headers(r);
    writer.join();
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.input.substr(0, 40) << ": " << (status.ok() ? "" : status.error().message());
    } else {
      ASSERT_FALSE(status.ok()) << c.input.substr(0, 40);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace sandbox::proxy
