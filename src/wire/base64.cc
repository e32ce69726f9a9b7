/*
 * Encodes bytes as padded standard Base64 and decodes either alphabet. decode_with maps each input
 * byte through a 256-entry table to its 6-bit value, or to -1 when the byte is not a symbol.
 * base64_decode tries the standard table first, then the URL-safe one, and returns the standard
 * attempt's error when both fail.
 */
#include "wire/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace sandbox::wire {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two tables share the 62 letters and digits and differ only in the symbols for 62 and 63;
// every other byte, '=' included, maps to -1.
constexpr std::array<int8_t, 256> make_table(char c62, char c63) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 62; ++i) t[static_cast<uint8_t>(kStd[i])] = static_cast<int8_t>(i);
  t[static_cast<uint8_t>(c62)] = 62;
  t[static_cast<uint8_t>(c63)] = 63;
  return t;
}
constexpr auto kStdTable = make_table('+', '/');
constexpr auto kUrlTable = make_table('-', '_');

Result<std::string, std::string> decode_with(std::string_view in, const std::array<int8_t, 256>& table) {
  size_t n = in.size();
  // Padding is optional but, when present, must complete the last quantum.
  size_t pad = 0;
  // Padding is looked for only when the length is a multiple of four; e.g. "QQ==" gives n 4, pad
  // 2, body 2, and "QQ" gives pad 0, body 2.
  if (n % 4 == 0 && n > 0) {
    if (in[n - 1] == '=') ++pad;
    if (pad && in[n - 2] == '=') ++pad;
  }
  size_t body = n - pad;
  // A last quantum of a single symbol holds only 6 bits, which is too few for a byte.
  if (body % 4 == 1) return unexpected(std::string("Invalid input length."));
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  // Only the low bits of acc are ever read, so high bits that shift out of the 32-bit value do no
  // harm.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = table[static_cast<uint8_t>(in[i])];
    if (v < 0) {
      if (in[i] == '=') return unexpected(std::string("Invalid padding."));
      return unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<uint8_t>(in[i]), i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each full 8 bits yields one byte. For "QQ": 16, then (16<<6)|16 = 1040 with 12 bits, which
    // emits (1040>>4)&0xff = 65 ('A'). The 4 leftover bits are dropped without checking that they
    // are zero.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

void base64_encode(std::string_view data, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  size_t start = out.size();
  // The output is sized once; e.g. 4 input bytes need (4+2)/3*4 = 8 characters: one full group and
  // one group ending in "==".
  out.resize(start + base64_encoded_size(n));
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kStd[v >> 18];
    *o++ = kStd[(v >> 12) & 63];
    *o++ = kStd[(v >> 6) & 63];
    *o++ = kStd[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    *o++ = kStd[v >> 18];
    *o++ = kStd[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    *o++ = kStd[v >> 18];
    *o++ = kStd[(v >> 12) & 63];
    *o++ = kStd[(v >> 6) & 63];
    *o++ = '=';
  }
}

Result<std::string, std::string> base64_decode(std::string_view text) {
  auto standard = decode_with(text, kStdTable);
  if (standard) return standard;
  auto url = decode_with(text, kUrlTable);
  if (url) return url;
  return standard;
}

}  // namespace sandbox::wire
