#pragma once
// Message compression of the three protocols: gzip (zlib) and zstd, both directions.
// Decompression is bounded: it stops as soon as the output would pass the caller's limit, so a
// small compressed message cannot inflate into unbounded memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace sandbox::rpc {

enum class Encoding : uint8_t { Identity, Gzip, Zstd };

// "identity", "gzip", "zstd".
std::string_view encoding_name(Encoding e);
// Parses one encoding name (case-insensitive, surrounding blanks ignored); nullopt when unsupported.
std::optional<Encoding> parse_encoding(std::string_view name);
// The names a client may use, for error messages and accept headers: "gzip, zstd" style.
inline constexpr std::string_view kSupportedEncodings = "gzip, zstd";

// Picks the response encoding from an accept list ("gzip, zstd;q=0.5, br"): `preferred` when the
// list names it, otherwise the first supported entry, otherwise identity.
Encoding negotiate_encoding(std::string_view accept_list, Encoding preferred);

std::string compress(Encoding e, std::string_view data);

struct DecompressError {
  bool too_large = false;  // the output passed the limit
  uint64_t size = 0;       // output size reached when too_large (more than the limit)
  std::string message;     // for corrupt input
};

// Decompresses `data`; fails when the input is corrupt or the output would exceed `limit` bytes.
Result<std::string, DecompressError> decompress(Encoding e, std::string_view data, uint64_t limit);

}  // namespace sandbox::rpc
