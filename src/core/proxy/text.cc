/*
 * Decodes and inspects UTF-8 text one character at a time, all built on decode_utf8, which returns
 * the length of a well-formed character or 0. The trimming and splitting helpers use that length
 * to step through string_views without copying, while debug_quoted and ascii_lower build new
 * strings. Each helper treats malformed bytes in its own way: trimming stops at them, splitting
 * keeps them inside pieces, quoting replaces them.
 */
#include "core/proxy/text.h"

#include <fmt/format.h>

namespace sandbox::proxy {

// Requires i < s.size(). The lead byte gives the length and its payload bits, and each
// continuation byte adds six bits: "\xC3\xA9" gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. The
// two-byte "\xC0\x80" decodes to 0, below kMin[2], and is rejected as overlong.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the first byte of the last character (at most three continuation bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    size_t n = decode_utf8(s, start, cp);
    if (n != s.size() - start || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t n = decode_utf8(s, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  return trim_unicode_space_end(s);
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t piece_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    // A malformed byte is skipped alone and stays part of the current piece, never acting as a
    // separator.
    if (n == 0) { ++i; continue; }
    if (is_unicode_space(cp)) {
      if (i > piece_start) pieces.push_back(s.substr(piece_start, i - piece_start));
      piece_start = i + n;
    }
    i += n;
  }
  if (s.size() > piece_start) pieces.push_back(s.substr(piece_start));
  return pieces;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// Only A–Z change; all other bytes, UTF-8 sequences included, are copied as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace sandbox::proxy
