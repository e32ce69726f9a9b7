/*
 * Checks UTF-8 in one forward scan. Eight ASCII bytes are skipped per step; any other byte starts
 * a sequence that is decoded to its code point, whose range is then checked.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace sandbox {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs dominate paths and identifiers: check eight bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    // Lead bytes 0x80–0xc1 and 0xf5–0xff fall to the final else: continuation bytes, two-byte
    // overlongs, and leads that can only start values above U+10FFFF.
    if (b >= 0xc2 && b <= 0xdf) {
      n = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Three- and four-byte overlongs, surrogates and values above U+10FFFF are caught after
    // decoding; e.g. e0 80 80 decodes to 0, which is below 0x800.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    p += n;
  }
  return true;
}

}  // namespace sandbox
