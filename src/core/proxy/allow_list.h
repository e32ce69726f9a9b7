#pragma once
// The network allow-list of an execution: IP blocks and host-name patterns, and the check the
// CONNECT proxy makes for the host of every request.
//
// An AllowList is immutable once parsed; any number of threads may read it at once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace sandbox::proxy {

// One IP network. Bits past the prefix keep what was written and are ignored when matching.
struct CidrBlock {
  uint8_t is_v6 = 0;       // 0: IPv4, 1: IPv6
  uint8_t prefix_len = 0;  // 0..32 or 0..128; 0 matches every address of the family
  std::array<uint8_t, 16> addr{};  // network byte order; only the first 4 bytes for IPv4

  bool operator==(const CidrBlock&) const = default;
};

// A host-name entry, its name non-empty, without "*", ASCII letters lowercased.
struct HostPattern {
  enum class Kind : uint8_t { Exact, Suffix };
  Kind kind = Kind::Exact;
  std::string name;

  static HostPattern exact(std::string n) { return {Kind::Exact, std::move(n)}; }
  static HostPattern suffix(std::string n) { return {Kind::Suffix, std::move(n)}; }
  bool operator==(const HostPattern&) const = default;
};

struct AllowList {
  std::vector<CidrBlock> cidrs;    // entry order; single addresses have a full-length prefix
  std::vector<HostPattern> hosts;  // entry order
};

class AllowListError {
 public:
  enum class Kind : uint8_t { Empty, BadWildcard, CidrPrefixOutOfRange };

  static AllowListError empty() { return AllowListError(Kind::Empty, {}); }
  static AllowListError bad_wildcard(std::string entry) { return {Kind::BadWildcard, std::move(entry)}; }
  static AllowListError cidr_prefix_out_of_range(std::string entry) {
    return {Kind::CidrPrefixOutOfRange, std::move(entry)};
  }

  Kind kind() const { return kind_; }
  // The offending entry (empty for Empty).
  const std::string& entry() const { return entry_; }
  // The display text, e.g. `bad wildcard pattern: "*."`.
  std::string message() const;

  bool operator==(const AllowListError&) const = default;

 private:
  AllowListError(Kind kind, std::string entry) : kind_(kind), entry_(std::move(entry)) {}
  Kind kind_;
  std::string entry_;
};

// Parses the request's entries in order. Blank entries are skipped; an entry with a "/" that is no
// valid block becomes an Exact pattern of the whole lowercased entry. The first pattern error ends
// the parse and is returned.
Result<AllowList, AllowListError> parse_allow_list(const std::vector<std::string>& entries);

// One host-name entry: "*.name" gives Suffix, a text without "*" gives Exact.
Result<HostPattern, AllowListError> parse_host_pattern(std::string_view entry);

// Whether the list allows a CONNECT to `host` (an IPv6 address comes without brackets). IP literals
// are checked against the blocks of their own family only, names against the patterns only.
bool is_allowed(std::string_view host, const AllowList& list);

// Whether a host name matches a pattern. Trailing dots of the host are dropped (not those of the
// patterns) and its ASCII letters lowercased before comparing.
bool host_matches(const AllowList& list, std::string_view host);

// Whole-text IP address readers (no brackets, no zone, no surrounding space).
bool parse_ipv4(std::string_view text, std::array<uint8_t, 4>& out);
bool parse_ipv6(std::string_view text, std::array<uint8_t, 16>& out);

}  // namespace sandbox::proxy
