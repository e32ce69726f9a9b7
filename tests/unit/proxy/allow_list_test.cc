/*
 * Exercises the proxy allow list. parse_allow_list trims each entry and turns IP addresses and
 * CIDR blocks into CidrBlock values; every other entry becomes a host pattern, Exact, or Suffix
 * for a leading "*.". is_allowed then checks one host string against both lists. The tables pin
 * which slash forms count as blocks, the error texts for bad wildcards, blank and Unicode-spaced
 * entries, deep copies, and the strict IPv4 and IPv6 text readers.
 */
#include "core/proxy/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox::proxy {
namespace {

// Builds an IPv4 block byte by byte; every other field keeps CidrBlock's defaults.
CidrBlock v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) {
  CidrBlock blk;
  blk.prefix_len = prefix;
  blk.addr[0] = a; blk.addr[1] = b; blk.addr[2] = c; blk.addr[3] = d;
  return blk;
}

CidrBlock v6(const char* text, uint8_t prefix) {
  CidrBlock blk;
  blk.is_v6 = 1;
  blk.prefix_len = prefix;
  // An invalid text records a failure, but the block is still returned.
  EXPECT_TRUE(parse_ipv6(text, blk.addr)) << text;
  return blk;
}

AllowList parse_ok(const std::vector<std::string>& entries) {
  auto r = parse_allow_list(entries);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  // A parse error records a failure and yields an empty list, so later checks fail instead of
  // treating an error as a value.
  return r.ok() ? std::move(r).value() : AllowList{};
}

TEST(AllowListParse, MixedEntriesGiveBlocksAndPatternsInOrder) {
  // Blocks and host patterns go to separate lists, each in input order. A bare address gets prefix
  // 32 or 128, hosts are lowercased, and "*." becomes a Suffix pattern without it.
  AllowList l = parse_ok({"10.0.0.0/8", "  192.168.1.1\t", "2001:db8::/32", "::1", "Example.COM",
                          "*.Example.org"});
  std::vector<CidrBlock> want{v4(10, 0, 0, 0, 8), v4(192, 168, 1, 1, 32), v6("2001:db8::", 32),
                              v6("::1", 128)};
  EXPECT_EQ(l.cidrs, want);
  std::vector<HostPattern> hosts{HostPattern::exact("example.com"), HostPattern::suffix("example.org")};
  EXPECT_EQ(l.hosts, hosts);
}

// Each entry alone: either the block it gives, or the Exact pattern it falls back to.
TEST(AllowListParse, SlashEntriesTable) {
  struct Case {
    std::string entry;
    bool is_block;
    CidrBlock block;
    std::string exact;
  };
  // White space before the slash, a plus sign and leading zeros in the prefix are accepted, and
  // host bits are kept. A prefix over 32 or 128, a space after the slash, or anything else that is
  // not a prefix makes the whole entry a lowercased Exact host pattern rather than an error.
  std::vector<Case> cases{
      {"10.0.0.0 /8", true, v4(10, 0, 0, 0, 8), ""},
      {"10.0.0.0/+8", true, v4(10, 0, 0, 0, 8), ""},
      {"10.0.0.0/008", true, v4(10, 0, 0, 0, 8), ""},
      {"10.1.2.3/8", true, v4(10, 1, 2, 3, 8), ""},
      {"0.0.0.0/0", true, v4(0, 0, 0, 0, 0), ""},
      {"::/0", true, v6("::", 0), ""},
      {"::1/128", true, v6("::1", 128), ""},
      {"10.0.0.0/ 8", false, {}, "10.0.0.0/ 8"},
      {"10.0.0.0/33", false, {}, "10.0.0.0/33"},
      {"::1/129", false, {}, "::1/129"},
      {"10.0.0.0/", false, {}, "10.0.0.0/"},
      {"10.0.0.0/+", false, {}, "10.0.0.0/+"},
      {"10.0.0.0/-8", false, {}, "10.0.0.0/-8"},
      {"10.0.0.0/256", false, {}, "10.0.0.0/256"},
      {"10.0.0.0/x", false, {}, "10.0.0.0/x"},
      {"Host.Example/8", false, {}, "host.example/8"},
      {"10.0.0.0/8/8", false, {}, "10.0.0.0/8/8"},
      {"[::1]", false, {}, "[::1]"},
      {"1.2.3.4x", false, {}, "1.2.3.4x"},
      {"010.0.0.1", false, {}, "010.0.0.1"},
      {"example.com.", false, {}, "example.com."},
  };
  for (const Case& c : cases) {
    AllowList l = parse_ok({c.entry});
    if (c.is_block) {
      ASSERT_EQ(l.cidrs.size(), 1u) << c.entry;
      EXPECT_EQ(l.cidrs[0], c.block) << c.entry;
      EXPECT_TRUE(l.hosts.empty()) << c.entry;
    } else {
      EXPECT_TRUE(l.cidrs.empty()) << c.entry;
      ASSERT_EQ(l.hosts.size(), 1u) << c.entry;
      EXPECT_EQ(l.hosts[0], HostPattern::exact(c.exact)) << c.entry;
    }
  }
}

TEST(AllowListParse, ErrorsAndTheirTexts) {
  struct Case {
    std::vector<std::string> entries;
    std::string text;
  };
  // Only "*." followed by a name without further stars is a valid wildcard. The message shows the
  // entry trimmed and lowercased, with quotes, backslashes and control bytes escaped. One bad
  // entry fails the whole list, even after valid ones.
  std::vector<Case> cases{
      {{"*."}, R"(bad wildcard pattern: "*.")"},
      {{"*.*.example.com"}, R"(bad wildcard pattern: "*.*.example.com")"},
      {{"foo*"}, R"(bad wildcard pattern: "foo*")"},
      {{" *.EXAMPLE.com* "}, R"(bad wildcard pattern: "*.example.com*")"},
      {{"a*.b"}, R"(bad wildcard pattern: "a*.b")"},
      {{"*example.com"}, R"(bad wildcard pattern: "*example.com")"},
      {{"10.0.0.0/8", "ok.example", "*"}, R"(bad wildcard pattern: "*")"},
      {{"x\"\\*\n"}, R"(bad wildcard pattern: "x\"\\*")"},
      {{"a*\x01" "b"}, R"(bad wildcard pattern: "a*\u{1}b")"},
  };
  for (const Case& c : cases) {
    auto r = parse_allow_list(c.entries);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), AllowListError::Kind::BadWildcard);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(AllowListError::empty().message(), "empty allow-list entry");
  EXPECT_EQ(AllowListError::cidr_prefix_out_of_range("1.2.3.4/40").message(),
            R"(CIDR prefix out of range: "1.2.3.4/40")");
  // parse_host_pattern alone reports an entry of only Unicode spaces as Empty, while
  // parse_allow_list skips such entries.
  auto empty = parse_host_pattern(" \u3000 ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), AllowListError::Kind::Empty);
}

TEST(AllowListParse, BlankEntriesAreSkipped) {
  // The third entry holds a tab, a no-break space and an em space, all trimmed away; an empty list
  // allows nothing, not even loopback.
  AllowList l = parse_ok({"", "   ", "\t\u00a0\u2003"});
  EXPECT_TRUE(l.cidrs.empty());
  EXPECT_TRUE(l.hosts.empty());
  EXPECT_FALSE(is_allowed("example.com", l));
  EXPECT_FALSE(is_allowed("127.0.0.1", l));
  AllowList none = parse_ok({});
  EXPECT_TRUE(none.cidrs.empty() && none.hosts.empty());
  // Unicode spaces around a real entry are trimmed too.
  AllowList spaced = parse_ok({"\u2003Example.com\u00a0"});
  ASSERT_EQ(spaced.hosts.size(), 1u);
  EXPECT_EQ(spaced.hosts[0], HostPattern::exact("example.com"));
}

TEST(AllowListParse, CopyIsDeep) {
  AllowList a = parse_ok({"10.0.0.0/8", "a.example"});
  // The copy keeps its own host names and blocks, so changing the original leaves it as parsed.
  AllowList b = a;
  a.hosts[0].name = "changed";
  a.cidrs[0].prefix_len = 1;
  EXPECT_EQ(b.hosts[0].name, "a.example");
  EXPECT_EQ(b.cidrs[0].prefix_len, 8);
}

TEST(AllowListCheck, HostsTable) {
  struct Case {
    std::vector<std::string> entries;
    std::string host;
    bool allowed;
  };
  std::vector<Case> cases{
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"0.0.0.0/0"}, "example.com", false},
      {{"::/0"}, "2001:db8::5", true},
      {{"::/0"}, "::ffff:10.0.0.1", true},
      {{"::/0"}, "10.0.0.1", false},
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", false},
      {{"10.1.2.3/8"}, "10.255.255.255", true},
      {{"10.1.2.3/8"}, "11.0.0.0", false},
      {{"192.168.1.0/25"}, "192.168.1.127", true},
      {{"192.168.1.0/25"}, "192.168.1.128", false},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/32"}, "2001:db9::1", false},
      {{"::1"}, "::1", true},
      {{"::1"}, "::2", false},
      {{"*.example.com"}, "a.example.com", true},
      {{"*.example.com"}, "A.B.Example.Com", true},
      {{"*.example.com"}, "a.example.com.", true},
      {{"*.example.com"}, "example.com", false},
      {{"*.example.com"}, ".example.com", false},
      {{"*.example.com"}, "aexample.com", false},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "EXAMPLE.Com", true},
      {{"example.com"}, "example.com.", true},
      {{"example.com"}, "example.com..", true},
      {{"example.com"}, "api.example.com", false},
      {{"example.com."}, "example.com.", false},
      {{"example.com."}, "example.com", false},
      {{"10.0.0.0/33"}, "10.0.0.0", false},
      {{"10.0.0.0/33"}, "10.0.0.0/33", true},
      {{"[::1]"}, "::1", false},
      {{"[::1]"}, "[::1]", true},
      {{"example.com"}, "", false},
      {{"example.com"}, "...", false},
  };
  for (const Case& c : cases) {
    AllowList l = parse_ok(c.entries);
    EXPECT_EQ(is_allowed(c.host, l), c.allowed) << c.entries[0] << " / " << c.host;
  }
}

TEST(AllowListCheck, IpReaders) {
  std::array<uint8_t, 4> a4;
  std::array<uint8_t, 16> a6;
  // Dotted quads need exactly four parts of 0 to 255, with no leading zeros, signs or surrounding
  // spaces.
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "1.2.3.4"}) EXPECT_TRUE(parse_ipv4(ok, a4)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
                          "1..2.3", "1.2.3.0004", "+1.2.3.4"})
    EXPECT_FALSE(parse_ipv4(bad, a4)) << bad;
  // IPv6 text may end in a dotted quad but takes no brackets, no zone suffix and no ninth group.
  for (const char* ok : {"::", "::1", "2001:db8::1", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8"})
    EXPECT_TRUE(parse_ipv6(ok, a6)) << ok;
  for (const char* bad : {"", "[::1]", "::1%lo", "1:2:3:4:5:6:7:8:9", ":::", "1.2.3.4", "::g"})
    EXPECT_FALSE(parse_ipv6(bad, a6)) << bad;
  // The view is five bytes with a NUL inside; the reader must judge all five rather than stop at
  // the NUL, which would leave a valid ::1.
  EXPECT_FALSE(parse_ipv6(std::string_view("::1\0x", 5), a6));
}

}  // namespace
}  // namespace sandbox::proxy
