#include "core/proxy/allow_list.h"

#include "core/proxy/text.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace sandbox::proxy {
namespace {

// An unsigned 8-bit decimal: an optional "+", then one or more digits, value at most 255.
std::optional<uint8_t> parse_u8(std::string_view s) {
  // A leading "+" is dropped, so "+24" reads as 24; "+" alone leaves an empty text and fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so "0000024" still gives 24 while "256" fails on its last digit.
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

std::optional<CidrBlock> parse_block(std::string_view addr_part, std::string_view prefix_part) {
  std::optional<uint8_t> prefix = parse_u8(prefix_part);
  if (!prefix) return std::nullopt;
  std::string_view addr = trim_unicode_space(addr_part);
  CidrBlock block;
  std::array<uint8_t, 4> v4;
  if (parse_ipv4(addr, v4)) {
    // A prefix wider than the family makes the block invalid; the caller then treats the whole
    // entry as a host name.
    if (*prefix > 32) return std::nullopt;
    std::memcpy(block.addr.data(), v4.data(), 4);
  } else if (parse_ipv6(addr, block.addr)) {
    if (*prefix > 128) return std::nullopt;
    block.is_v6 = 1;
  } else {
    return std::nullopt;
  }
  block.prefix_len = *prefix;
  return block;
}

bool prefix_equal(const uint8_t* a, const uint8_t* b, unsigned bits) {
  unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool any_block_covers(const AllowList& list, bool v6, const uint8_t* addr) {
  for (const CidrBlock& b : list.cidrs) {
    if ((b.is_v6 != 0) != v6) continue;
    if (b.prefix_len == 0 || prefix_equal(addr, b.addr.data(), b.prefix_len)) return true;
  }
  return false;
}

}  // namespace

std::string AllowListError::message() const {
  switch (kind_) {
    case Kind::Empty: return "empty allow-list entry";
    case Kind::BadWildcard: return "bad wildcard pattern: " + debug_quoted(entry_);
    case Kind::CidrPrefixOutOfRange: return "CIDR prefix out of range: " + debug_quoted(entry_);
  }
  return {};
}

bool parse_ipv4(std::string_view text, std::array<uint8_t, 4>& out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    // At most three digits per part; a fourth is left unread and then fails the dot or end test,
    // so "1.2.3.1234" is refused.
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
      v = v * 10 + static_cast<unsigned>(text[i++] - '0');
    size_t digits = i - start;
    // Octets like "010" would read as octal elsewhere; refuse them rather than guess.
    if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return false;
    out[static_cast<size_t>(part)] = static_cast<uint8_t>(v);
  }
  return i == text.size();
}

bool parse_ipv6(std::string_view text, std::array<uint8_t, 16>& out) {
  // inet_pton reads a C string: a NUL inside would cut the text short.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  // The copy adds the terminating NUL that inet_pton needs.
  std::string z(text);
  return inet_pton(AF_INET6, z.c_str(), out.data()) == 1;
}

// Trimming and lowercasing come before the wildcard checks, so " *.Example.COM " gives Suffix
// "example.com"; "*." alone or any other "*" is a bad wildcard.
Result<HostPattern, AllowListError> parse_host_pattern(std::string_view entry) {
  std::string_view trimmed = trim_unicode_space(entry);
  if (trimmed.empty()) return unexpected(AllowListError::empty());
  std::string text = ascii_lower(trimmed);
  if (text.starts_with("*.")) {
    std::string rest = text.substr(2);
    if (rest.empty() || rest.find('*') != std::string::npos)
      return unexpected(AllowListError::bad_wildcard(std::move(text)));
    return HostPattern::suffix(std::move(rest));
  }
  if (text.find('*') != std::string::npos)
    return unexpected(AllowListError::bad_wildcard(std::move(text)));
  return HostPattern::exact(std::move(text));
}

Result<AllowList, AllowListError> parse_allow_list(const std::vector<std::string>& entries) {
  AllowList list;
  for (const std::string& raw : entries) {
    std::string_view entry = trim_unicode_space(raw);
    if (entry.empty()) continue;
    // A "/" entry whose block fails to parse is no address either, so it falls through to the
    // pattern parse.
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      if (auto block = parse_block(entry.substr(0, slash), entry.substr(slash + 1))) {
        list.cidrs.push_back(*block);
        continue;
      }
    }
    CidrBlock single;
    std::array<uint8_t, 4> v4;
    if (parse_ipv4(entry, v4)) {
      std::memcpy(single.addr.data(), v4.data(), 4);
      single.prefix_len = 32;
      list.cidrs.push_back(single);
      continue;
    }
    if (parse_ipv6(entry, single.addr)) {
      single.is_v6 = 1;
      single.prefix_len = 128;
      list.cidrs.push_back(single);
      continue;
    }
    auto pattern = parse_host_pattern(entry);
    if (!pattern) return unexpected(std::move(pattern).error());
    list.hosts.push_back(std::move(pattern).value());
  }
  return list;
}

bool is_allowed(std::string_view host, const AllowList& list) {
  std::array<uint8_t, 4> v4;
  if (parse_ipv4(host, v4)) return any_block_covers(list, false, v4.data());
  std::array<uint8_t, 16> v6;
  if (parse_ipv6(host, v6)) return any_block_covers(list, true, v6.data());
  return host_matches(list, host);
}

bool host_matches(const AllowList& list, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string h = ascii_lower(host);
  for (const HostPattern& p : list.hosts) {
    if (p.kind == HostPattern::Kind::Exact) {
      if (h == p.name) return true;
    } else if (h.size() >= p.name.size() + 2 && h.ends_with(p.name) &&
               h[h.size() - p.name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace sandbox::proxy
