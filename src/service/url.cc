/*
 * Parses absolute URL strings into Url records and turns them back into strings. Input is decoded
 * from UTF-8 into code points, trimmed, stripped of tabs and newlines, and then read once by the
 * parse_url state machine. That pass fills the scheme, userinfo, host, port, path segments or an
 * opaque path, the query and the fragment. parse_host sends hosts to the IPv6 parser, to opaque
 * encoding or to the domain route: percent-decode, fold, Punycode via domain_to_ascii, and IPv4
 * when the last label is numeric. There is no base URL, so relative input fails. href writes a Url
 * back out, and file_url_to_path maps file URLs to paths.
 */
#include "service/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace sandbox::service {
namespace {

// An end-of-input sentinel that is above every value decode_utf8_lossy can produce (at most
// 0x10FFFF), so it never matches a real code point.
constexpr char32_t kEof = 0xFFFFFFFF;

// Bytes 0x80–0xC1 and 0xF5–0xFF are replaced one at a time with U+FFFD. A truncated or broken
// multi-byte sequence is replaced once, and decoding goes on at the byte that broke it.
std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    uint8_t c = b(i);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t need = 0;
    uint32_t v = 0;
    // lo and hi bound only the first continuation byte. Narrowing them after E0, ED, F0 and F4
    // rejects overlong forms, surrogates and values above 0x10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2, v = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3, v = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= s.size()) break;
      uint8_t t = b(i + k);
      if (t < lo || t > hi) break;
      // After the first continuation byte, the allowed range goes back to 0x80–0xBF.
      lo = 0x80, hi = 0xBF;
      v = (v << 6) | (t & 0x3F);
    }
    // For the bytes E2 82 'A', the loop stops at k = 2 on 'A'. One U+FFFD is emitted, i advances
    // by 2, and 'A' is decoded next.
    if (k <= need) {
      out.push_back(0xFFFD);
      i += k;
    } else {
      out.push_back(v);
      i += need + 1;
    }
  }
  return out;
}

// Writes one code point as 1 to 4 UTF-8 bytes; for example, U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(lower(c) - 'a' + 10);
}

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every character outside printable ASCII is in every set, so it is always percent-encoded. Each
// set then adds its own ASCII characters. SpecialQuery and Path both contain Query, and Userinfo
// contains Path.
bool in_set(char32_t c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// A character in the set is written as its UTF-8 bytes, each as %XX with uppercase hex, so U+00E9
// becomes %C3%A9. Any other character is appended as a single byte, which is enough because in_set
// puts every non-printable and non-ASCII code point in every set.
void percent_encode(std::string& out, char32_t c, Set set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

// Each % followed by two hex digits becomes that byte, and malformed escapes such as %G1 stay
// literal. The result need not be valid UTF-8, which is why parse_host decodes it lossily
// afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Characters that make any host invalid. forbidden_domain adds the C0 controls, '%' and DEL, which
// a domain must not contain after percent-decoding.
bool forbidden_host(char32_t c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- IPv4 / IPv6 ------------------------------------------------------------------------------

// nullopt on failure; values saturate above 2^32.
std::optional<uint64_t> ipv4_number(std::u32string_view s) {
  // A leading 0x selects hexadecimal and any other leading 0 selects octal, so "0x" and "0" alone
  // both give 0, and "010" gives 8. Every digit must fit the radix. The value saturates at 2^40,
  // which keeps the uint64 from overflowing and still exceeds every limit parse_ipv4 checks.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char32_t c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = static_cast<int>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7')
      d = static_cast<int>(c - '0');
    else
      return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > (1ull << 40)) v = (1ull << 40);
  }
  return v;
}

// The result always has at least one part: "a..b." gives a, empty, b, empty.
std::vector<std::u32string> split_dots(const std::u32string& s) {
  std::vector<std::u32string> parts{{}};
  for (char32_t c : s) {
    if (c == '.')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

bool ends_in_number(const std::u32string& s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto& last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four numbers. Every number but the last must be at most 255, and the last fills
// the remaining bytes, so its limit is 2^(8*(5-count)). For example, "1.65536" has the limit 2^24
// and gives 1<<24 plus 65536, which is 1.1.0.0.
std::optional<std::string> parse_ipv4(const std::u32string& s) {
  auto parts = split_dots(s);
  // One trailing dot is allowed, so "1.2.3.4." parses. An empty part in the middle fails in
  // ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (const auto& p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// Reads up to eight 16-bit pieces, with at most one '::' whose piece index is recorded in
// compress. An optional dotted IPv4 tail fills the last two pieces. The pieces after '::' are then
// moved to the end, and the result is written in lowercase hex with a zero run shortened.
std::optional<std::string> parse_ipv6(std::u32string_view in) {
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t k) -> char32_t { return k < in.size() ? in[k] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // For "::1", compress and piece become 1, the 1 is stored in a[1], and the final swap moves it
    // to a[7].
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    int length = 0;
    // A piece has at most four hex digits; a fifth digit is then neither ':', '.' nor the end, so
    // the address fails.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after hex digits means those digits began an IPv4 tail. p backs up over them and they
    // are read again as decimal, and the tail needs room for two pieces.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        // A number that starts with 0 may not have more digits, so "01" is rejected; each number
        // must also stay at or below 255.
        while (is_digit(at(p))) {
          int n = static_cast<int>(at(p) - '0');
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Dotted numbers go into the current piece two at a time, so "1.2" makes 0x0102 and the
        // piece advances after the second and fourth number.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    a[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // For "1::2", a[0] is 1, compress is 2, a[2] is 2 and piece ends at 3. One swap moves a[2] to
  // a[7]. Without '::', exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialize: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // best_len starts at 1, so only runs of two or more count, and the strict '>' keeps the first
    // of two equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // A run at index 0 needs "::" because no earlier piece wrote a colon; elsewhere the previous
  // piece's trailing ':' gives the first colon. So [1,0,0,0,0,0,0,2] gives "[1::2]" and
  // [1,0,...,0] gives "[1::]".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// ---- domain to ASCII ----------------------------------------------------------------------------

char32_t fold(char32_t c) {
  // Only the listed ranges are folded or mapped to '.', and every other code point is returned
  // unchanged. Through valid_decoded, this mapping also decides which decoded labels count as
  // already mapped.
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xFF01 && c <= 0xFF5E) return lower(c - 0xFF01 + 0x21);  // full-width ASCII
  if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) return '.';
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;   // Latin-1 capitals
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic capitals
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  // In this range, capitals are mostly even with the small letter one above, but in 0x139–0x148
  // and 0x179–0x17E they are odd. So 0x100 maps to 0x101 and 0x139 maps to 0x13A, and the excluded
  // code points stay unchanged.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178 && c != 0x17F) {
    bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_capitals ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  return c;
}

// These code points are removed from a domain before folding instead of being mapped to something
// else.
bool ignored(char32_t c) {
  return c == 0xAD || c == 0x200B || c == 0x2060 || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F);
}

// A code point that may stand in a decoded "xn--" label: already in mapped (folded) form and
// neither a control, a surrogate, a noncharacter nor a replacement character.
bool valid_decoded(char32_t c) {
  if (fold(c) != c || ignored(c)) return false;
  if ((c >= 0x80 && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  // The mask matches the last two code points of every plane, for example 0x1FFFE and 0x10FFFF.
  if ((c & 0xFFFE) == 0xFFFE || c == 0xFFFD) return false;
  return forbidden_domain(c) == false;
}

// Removes ignored code points and folds the rest, then handles each dot-separated label. A
// non-ASCII label is Punycode-encoded behind "xn--". An ASCII "xn--" label must decode to a
// non-empty, not purely ASCII string of valid code points. Empty labels survive, so "a..b" keeps
// both dots, and only an empty overall result fails.
std::optional<std::string> domain_to_ascii(const std::u32string& domain) {
  std::u32string mapped;
  for (char32_t c : domain)
    if (!ignored(c)) mapped.push_back(fold(c));
  std::string out;
  auto labels = split_dots(mapped);
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back('.');
    const auto& label = labels[i];
    bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
      std::string l;
      for (char32_t c : label) l.push_back(static_cast<char>(c));
      if (l.size() >= 4 && l.compare(0, 4, "xn--") == 0) {
        auto decoded = punycode_decode(std::string_view(l).substr(4));
        if (!decoded || decoded->empty() ||
            std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; }) ||
            !std::all_of(decoded->begin(), decoded->end(), valid_decoded)) {
          return std::nullopt;
        }
        auto again = punycode_encode(*decoded);
        // Encoding the decoded label again and comparing it means only the one canonical spelling
        // of each "xn--" label is accepted.
        if (!again || "xn--" + *again != l) return std::nullopt;
      }
      out += l;
    } else {
      auto enc = punycode_encode(label);
      if (!enc) return std::nullopt;
      out += "xn--" + *enc;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The default value, with ok false and an empty host, is what every failure path returns.
struct HostResult {
  bool ok = false;
  std::string host;
};

// A bracketed host must be IPv6. An opaque host, used for non-special schemes, rejects forbidden
// characters and encodes only control and non-ASCII ones. Any other host goes through domain
// processing.
HostResult parse_host(const std::u32string& input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return {};
    auto v6 = parse_ipv6(std::u32string_view(input).substr(1, input.size() - 2));
    if (!v6) return {};
    return {true, *v6};
  }
  if (opaque) {
    std::string out;
    for (char32_t c : input) {
      if (forbidden_host(c)) return {};
      percent_encode(out, c, Set::C0);
    }
    return {true, out};
  }
  std::string raw;
  // Percent-decoding works on bytes, so the code points are turned back into UTF-8, decoded from
  // %XX, and decoded again lossily; "%C3%A9" becomes U+00E9.
  for (char32_t c : input) append_utf8(raw, c);
  std::u32string domain = decode_utf8_lossy(percent_decode(raw));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return {};
  // The check runs on the ASCII form, so forbidden characters that appear only after
  // percent-decoding, such as "%2F", also fail.
  for (char c : *ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return {};
  std::u32string a32(ascii->begin(), ascii->end());
  if (ends_in_number(a32)) {
    auto v4 = parse_ipv4(a32);
    if (!v4) return {};
    return {true, *v4};
  }
  return {true, *ascii};
}

// True for two characters, a letter and then ':', or '|' unless only the normalized form counts:
// "C:" always qualifies, and "c|" qualifies only when normalized_only is false.
bool windows_drive_letter(const std::u32string& s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}
bool windows_drive_letter(const std::string& s, bool normalized_only) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool single_dot(const std::string& s) { return s == "." || s == "%2e" || s == "%2E"; }
// Dot segments may use %2e in any case; the copy is lowercased first, so "%2E%2e" counts as well.
bool double_dot(const std::string& s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class St {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// Userinfo is written only if the username or password is non-empty. The port is written only when
// set, since a default port was already dropped. An opaque path is copied verbatim; otherwise each
// segment gets a leading '/'.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += opaque;
  } else {
    // Without a host, a path whose first segment is empty would start with "//" and be read back
    // as an authority. The "/." prefix prevents that: the path ["", "x"] prints "s:/.//x".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Returns nullopt unless the input starts with an alphabetic scheme and ':'. It also returns
// nullopt when userinfo lacks a host, or when a host, port or IP literal fails.
std::optional<Url> parse_url(std::string_view raw) {
  std::u32string in0 = decode_utf8_lossy(raw);
  size_t b = 0, e = in0.size();
  while (b < e && in0[b] <= 0x20) ++b;
  while (e > b && in0[e - 1] <= 0x20) --e;
  std::u32string in;
  for (size_t i = b; i < e; ++i)
    if (in0[i] != '\t' && in0[i] != '\n' && in0[i] != '\r') in.push_back(in0[i]);

  Url url;
  St state = St::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::string query_buf;

  // Looks one code point ahead of p without consuming it.
  auto remaining_starts = [&](size_t p, char32_t c) { return p + 1 < in.size() && in[p + 1] == c; };

  // p runs one past the end, so each state sees kEof. A state that must read a character again
  // decrements p, and the break at the bottom also needs p at or past the end. So a state that
  // stepped back at kEof gets kEof again on the next turn.
  for (size_t p = 0;; ++p) {
    char32_t c = p < in.size() ? in[p] : kEof;
    // This is computed again on every step because the scheme is set partway through the loop.
    bool special = url.special();
    switch (state) {
      case St::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = St::Scheme;
        } else {
          return std::nullopt;  // no scheme and no base
        }
        break;
      case St::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme.assign(buffer.begin(), buffer.end());
          buffer.clear();
          // A file scheme gets its own states, and other special schemes expect "//". A
          // non-special scheme followed by '/' may have an authority. Anything else, such as
          // "mailto:x", gets an opaque path.
          if (url.scheme == "file") {
            state = St::File;
          } else if (url.special()) {
            state = St::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = St::PathOrAuthority;
            // Skips the '/' that was just looked at, so PathOrAuthority sees the character after
            // it.
            ++p;
          } else {
            url.opaque_path = true;
            state = St::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;
      case St::SpecialAuthoritySlashes:
        state = St::SpecialAuthorityIgnoreSlashes;
        // Consumes "//" when present and otherwise steps back. The next state skips any further
        // slashes and backslashes, so "http:/a" still reaches Authority at 'a'.
        if (c == '/' && remaining_starts(p, '/'))
          ++p;
        else
          --p;
        break;
      case St::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = St::Authority;
          --p;
        }
        break;
      case St::PathOrAuthority:
        if (c == '/') {
          state = St::Authority;
        } else {
          state = St::Path;
          --p;
        }
        break;
      case St::Authority:
        if (c == '@') {
          // A later '@' means the earlier one was part of the userinfo, so it is added back
          // encoded: "a@b@c" gives username "a%40b" and host c.
          if (at_sign_seen) buffer = U"%40" + buffer;
          at_sign_seen = true;
          // Only the first ':' separates the username from the password; later colons are encoded
          // into the password as %3A.
          for (char32_t bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, bc, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Steps back over the buffer and the delimiter; after the loop's ++p, Host reads the
          // host and port again from their first character.
          p -= buffer.size() + 1;
          buffer.clear();
          state = St::Host;
        } else {
          buffer.push_back(c);
        }
        break;
      case St::Host:
        // A ':' inside brackets belongs to an IPv6 literal, not to the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          // Non-special schemes get opaque hosts, while special schemes parse domains and IP
          // addresses.
          auto h = parse_host(buffer, !special);
          if (!h.ok) return std::nullopt;
          url.host = h.host;
          buffer.clear();
          state = St::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto h = parse_host(buffer, !special);
          if (!h.ok) return std::nullopt;
          url.host = h.host;
          buffer.clear();
          state = St::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case St::Port:
        if (is_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            // The check after each digit makes "65536" fail, while leading zeros are accepted:
            // "080" is 80, which http then drops as its default.
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == port)
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = St::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case St::File:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = St::FileSlash;
        } else {
          state = St::Path;
          --p;
        }
        break;
      case St::FileSlash:
        if (c == '/' || c == '\\') {
          state = St::FileHost;
        } else {
          state = St::Path;
          --p;
        }
        break;
      case St::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // Because of the --p, Path reads the delimiter again and flushes the kept buffer. Path's
          // drive-letter rule then turns "C|" into "C:".
          if (windows_drive_letter(buffer, false)) {
            state = St::Path;  // the buffer is kept and becomes the first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = St::PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (!h.ok) return std::nullopt;
            // localhost is stored as the empty host.
            url.host = h.host == "localhost" ? "" : h.host;
            buffer.clear();
            state = St::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case St::PathStart:
        // For special URLs, a leading '/' or '\\' is consumed here, so Path starts at the first
        // character of the segment; without one, the character is read again.
        if (special) {
          state = St::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = St::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = St::Fragment;
        } else if (c != kEof) {
          state = St::Path;
          if (c != '/') --p;
        }
        break;
      case St::Path: {
        // A delimiter flushes the buffered segment: ".." removes a segment and "." adds nothing.
        // At the end of input, or before '?' or '#', a dot segment leaves an empty last segment,
        // so the path ends in '/'. For example, "/a/b/../c" gives [a, c] and "/a/.." gives [""].
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          std::string seg;
          for (char32_t bc : buffer) append_utf8(seg, bc);
          bool slash = c == '/' || (special && c == '\\');
          if (double_dot(seg)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(seg) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(seg)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(seg, false)) seg[1] = ':';
            url.path.push_back(seg);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = St::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = St::Fragment;
          }
        } else {
          // The buffer holds the already-encoded segment, one code point per encoded char.
          std::string enc;
          percent_encode(enc, c, Set::Path);
          for (char ch : enc) buffer.push_back(static_cast<unsigned char>(ch));
        }
        break;
      }
      case St::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = St::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = St::Fragment;
        } else if (c != kEof) {
          // An opaque path keeps everything except '?' and '#', and encodes only control and
          // non-ASCII characters.
          percent_encode(url.opaque, c, Set::C0);
        }
        break;
      case St::Query:
        // The query builds up in query_buf and is appended to url.query, already set to "", at '#'
        // or at the end; so "?a b" gives the query "a%20b".
        if (c == '#' || c == kEof) {
          *url.query += query_buf;
          query_buf.clear();
          if (c == '#') {
            url.fragment = "";
            state = St::Fragment;
          }
        } else {
          // Special schemes also encode the apostrophe.
          percent_encode(query_buf, c, special ? Set::SpecialQuery : Set::Query);
        }
        break;
      case St::Fragment:
        if (c != kEof) percent_encode(*url.fragment, c, Set::Fragment);
        break;
    }
    if (c == kEof && p >= in.size()) break;
  }
  return url;
}

std::optional<std::string> file_url_to_path(const Url& url) {
  if (url.scheme != "file" || url.opaque_path) return std::nullopt;
  if (url.host && !url.host->empty() && *url.host != "localhost") return std::nullopt;
  std::string path;
  for (const auto& seg : url.path) path += "/" + percent_decode(seg);
  // An empty segment list also gives the root.
  if (path.empty()) path = "/";
  return path;
}

// ---- Punycode (RFC 3492) ------------------------------------------------------------------------

namespace {
// The Punycode parameters: base-36 digits, thresholds clamped between kTMin and kTMax, and a bias
// that is adapted after each code point.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

// Scales delta down to choose the next bias: the first call divides by kDamp and later ones by 2.
// The loop counts the divisions by 35 needed to bring delta to 455 or below. For example,
// adapt(1000, 1, true) gives 1000/700 = 1, plus 1/1 makes 2, and 36*2/40 = 1.
uint32_t adapt(uint32_t delta, uint32_t numpoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}
// Values 0–25 map to a–z and values 26–35 map to 0–9.
char digit_char(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }
}  // namespace

// Writes the ASCII code points first, then '-' if there were any. It then writes one
// variable-length number per non-ASCII code point, in increasing code point order. Input that is
// all ASCII comes back with a trailing '-'. The result is nullopt only when delta would overflow
// 32 bits.
std::optional<std::string> punycode_encode(const std::u32string& input) {
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < input.size()) {
    uint32_t m = 0xFFFFFFFF;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Makes sure that adding (m - n) * (h + 1) to delta cannot pass 2^32 - 1.
    if ((m - n) > (0xFFFFFFFF - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          // t is clamped between kTMin and kTMax; a digit below t ends the number, which is how
          // the decoder finds where each number ends.
          uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(digit_char(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit_char(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
  std::u32string out;
  // Everything before the last '-' must be ASCII and is copied as it is. The digits after that
  // '-', or the whole input when there is no '-', are decoded.
  size_t basic = in.rfind('-');
  if (basic == std::string_view::npos) basic = 0;
  for (size_t j = 0; j < basic; ++j) {
    if (static_cast<unsigned char>(in[j]) >= 0x80) return std::nullopt;
    out.push_back(static_cast<unsigned char>(in[j]));
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (size_t pos = basic > 0 ? basic + 1 : 0; pos < in.size();) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      char ch = in[pos++];
      uint32_t digit;
      if (ch >= 'a' && ch <= 'z')
        digit = static_cast<uint32_t>(ch - 'a');
      else if (ch >= 'A' && ch <= 'Z')
        digit = static_cast<uint32_t>(ch - 'A');
      else if (ch >= '0' && ch <= '9')
        digit = static_cast<uint32_t>(ch - '0' + 26);
      else
        return std::nullopt;
      // Both the add and the multiply are checked first, so i and w stay within 32 bits or the
      // result is nullopt.
      if (digit > (0xFFFFFFFF - i) / w) return std::nullopt;
      i += digit * w;
      uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) break;
      if (w > 0xFFFFFFFF / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    // i holds both how far n advances (i / len) and the insert position (i % len): with len 3 and
    // i 7, n rises by 2 and the code point goes at index 1.
    uint32_t len = static_cast<uint32_t>(out.size()) + 1;
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > 0x10FFFF - n) return std::nullopt;
    n += i / len;
    i %= len;
    // Values above 0x10FFFF or in the surrogate range are rejected.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, n);
    // The next position is counted from just after the code point that was inserted.
    ++i;
  }
  return out;
}

}  // namespace sandbox::service
