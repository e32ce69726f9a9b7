/*
 * Tests URL parsing: file URLs mapped to local paths, scheme and host canonicalization checked
 * through href, rejection of malformed input, and the punycode encoder and decoder.
 */
#include "service/url.h"

#include <gtest/gtest.h>

namespace sandbox::service {
namespace {

// A file URL maps to a path only when its host is empty or localhost, in any letter case. Percent
// escapes are decoded and dot segments resolved, and any other host gives nullopt, even a loopback
// address.
TEST(Url, FileUrlsToPaths) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///etc/passwd", "/etc/passwd"},
      {"file://localhost/etc/passwd", "/etc/passwd"},
      {"file://LocalHost/x", "/x"},
      {"file:///a%20b/c%25d", "/a b/c%d"},
      {"file:///a/../b/./c", "/b/c"},
      {"file:///tmp/%E2%82%AC", "/tmp/\xE2\x82\xAC"},
      {"file:", "/"},
      {"file://server/share", std::nullopt},
      {"file://127.0.0.1/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(file_url_to_path(*url), c.path) << c.url;
  }
}

TEST(Url, SchemesAndSerialization) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* href;
  } cases[] = {
      {"HTTP://Example.COM", "http", "http://example.com/"},
      {"https://h:443/a/%2e%2E/b?q#f", "https", "https://h/b?q#f"},
      {"S3://Bucket/Key", "s3", "s3://Bucket/Key"},
      {"ftp://h/x", "ftp", "ftp://h/x"},
      {"http://0x7f.1/", "http", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080/", "http", "http://[::1]:8080/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.has_value()) << c.in;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->href(), c.href);
  }
  // Each of these fails to parse, including an empty host, a space in the host, a port above 65535
  // and an unclosed IPv6 bracket.
  for (const char* bad : {"", "bare-name", "::", "http://", "http://a b/", "http://h:99999/", "http://[::1/"})
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
}

TEST(Url, PunycodeRoundTrip) {
  EXPECT_EQ(punycode_encode(U"m\u00fcnchen"), "mnchen-3ya");
  EXPECT_EQ(punycode_encode(U"\u00e9"), "9ca");
  EXPECT_EQ(punycode_decode("mnchen-3ya"), std::u32string(U"m\u00fcnchen"));
  EXPECT_FALSE(punycode_decode("!!").has_value());
}

}  // namespace
}  // namespace sandbox::service
