#pragma once
// Internal to the wire library: varints, tags, UTF-8 checks and unknown-field skipping shared by
// the decoders and writers. Not part of the public API.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "wire/views.h"

namespace sandbox::wire::detail {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

inline WireDecodeError err(WireDecodeError::Kind k) { return WireDecodeError{k}; }

// A cursor over the input. Every read checks the bounds first.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  explicit Cursor(std::string_view s)
      : p(reinterpret_cast<const uint8_t*>(s.data())), end(p + s.size()) {}
  bool done() const { return p == end; }
  size_t left() const { return static_cast<size_t>(end - p); }

  Status<WireDecodeError> varint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return unexpected(err(WireDecodeError::Kind::UnexpectedEnd));
      uint8_t b = *p++;
      if (i == 9 && b > 1) return unexpected(err(WireDecodeError::Kind::VarintTooLong));
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        out = v;
        return Ok{};
      }
    }
    return unexpected(err(WireDecodeError::Kind::VarintTooLong));
  }

  // Field number and wire type, with the checks that apply to every field, known or not.
  Status<WireDecodeError> tag(uint32_t& field, uint32_t& wire_type) {
    uint64_t t = 0;
    if (auto s = varint(t); !s) return s;
    if (t > 0xffffffffULL) return unexpected(err(WireDecodeError::Kind::InvalidFieldNumber));
    wire_type = static_cast<uint32_t>(t & 7);
    if (wire_type > 5) {
      WireDecodeError e = err(WireDecodeError::Kind::InvalidWireType);
      e.got = wire_type;
      return unexpected(e);
    }
    field = static_cast<uint32_t>(t >> 3);
    if (field == 0) return unexpected(err(WireDecodeError::Kind::InvalidFieldNumber));
    return Ok{};
  }

  Status<WireDecodeError> bytes(std::string_view& out) {
    uint64_t n = 0;
    if (auto s = varint(n); !s) return s;
    if (n > left()) return unexpected(err(WireDecodeError::Kind::UnexpectedEnd));
    out = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return Ok{};
  }

  Status<WireDecodeError> fixed64(uint64_t& out) {
    if (left() < 8) return unexpected(err(WireDecodeError::Kind::UnexpectedEnd));
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    p += 8;
    out = v;
    return Ok{};
  }

  Status<WireDecodeError> skip(size_t n) {
    if (n > left()) return unexpected(err(WireDecodeError::Kind::UnexpectedEnd));
    p += n;
    return Ok{};
  }
};

inline WireDecodeError mismatch(uint32_t field, uint32_t expected, uint32_t got) {
  WireDecodeError e = err(WireDecodeError::Kind::WireTypeMismatch);
  e.field = field;
  e.expected = expected;
  e.got = got;
  return e;
}

// Skips the payload of a field whose tag was just read. Groups cost one level of budget each.
Status<WireDecodeError> skip_field(Cursor& c, uint32_t field, uint32_t wire_type, int budget);



// Varint size of v, 1 to 10.
inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline char* put_varint(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

inline char* put_bytes(char* out, std::string_view s) {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

}  // namespace sandbox::wire::detail
