/*
 * Converts a byte string to UTF-8 text, keeping valid sequences byte for byte and putting one
 * U+FFFD for each invalid one. It also forwards debug_quoted to the proxy's quoting function.
 */
#include "core/backend/text.h"

#include "core/proxy/text.h"

#include <cstdint>

namespace sandbox::core {

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    const uint8_t b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    // Each lead byte sets the number of continuation bytes. The ranges of the first continuation
    // are narrowed to exclude overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4).
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      // A sequence cut off by the end of input is invalid: "E2 82" at the end becomes one U+FFFD.
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const uint8_t c = byte(i + k);
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // For example "E2 82 41" fails at k = 2, so U+FFFD replaces "E2 82" and the "A" is read
      // again as ASCII.
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;  // the valid prefix goes with the replacement
    }
  }
  return out;
}

std::string debug_quoted(std::string_view value) { return proxy::debug_quoted(value); }

}  // namespace sandbox::core
