/*
 * Converts message bodies to and from gzip and zstd and picks a response encoding from a client's
 * accept list. compress and decompress dispatch on Encoding to per-format helpers, and identity
 * copies the bytes unchanged. Both decompressors grow their output 64 KiB at a time and check the
 * caller's limit after every chunk, so memory stays within the limit plus one chunk.
 * negotiate_encoding goes through parse_encoding, which uses trim and iequals, so names match
 * case-insensitively with surrounding blanks ignored.
 */
#include "rpc/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace sandbox::rpc {
namespace {

// Strips only spaces and tabs from both ends; an all-blank name becomes empty, which
// parse_encoding treats as identity.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The sizes are compared first, so std::equal never reads past the end of b. The unsigned char
// cast keeps std::tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Output grows by this much per step, and the limit is checked once per step, so a too-large
// result fails after reaching at most one chunk past the limit.
constexpr size_t kChunk = 64 * 1024;

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 + 16: zlib window with a gzip header and trailer.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // The buffer is sized so that the single deflate call with Z_FINISH below can write the whole
  // stream; it is then trimmed to total_out.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string, DecompressError> gzip_decompress(std::string_view data, uint64_t limit) {
  z_stream zs{};
  // 15 + 32: accept both gzip and zlib headers.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return unexpected(DecompressError{false, 0, "inflate init failed"});
  // Calls inflateEnd on every return path, including each error return inside the loop.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  for (;;) {
    size_t old = out.size();
    size_t room = kChunk;
    out.resize(old + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (room - zs.avail_out));
    // This is checked before the return code, so a stream that overruns the limit fails as
    // too_large even if it ended in this chunk. For example, with a 100000-byte limit and a larger
    // stream, two full chunks reach 131072, which is the size reported.
    if (out.size() > limit) return unexpected(DecompressError{true, out.size(), {}});
    if (rc == Z_STREAM_END) {
      // Leftover input after the end of the stream is rejected rather than ignored.
      if (zs.avail_in != 0) return unexpected(DecompressError{false, 0, "trailing data after gzip stream"});
      return out;
    }
    // With no input left and no progress possible, the data ended before the stream did; in other
    // cases the loop continues with a fresh chunk.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      return unexpected(DecompressError{false, 0, "unexpected end of gzip stream"});
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // Any other code is a fault; zlib's own message is used when it set one.
      return unexpected(DecompressError{false, 0, zs.msg ? zs.msg : "invalid gzip data"});
    }
  }
}

std::string zstd_compress(std::string_view data) {
  std::string out;
  out.resize(ZSTD_compressBound(data.size()));
  // The capacity from ZSTD_compressBound lets one call write the whole frame at level 3; on an
  // error code the result is resized to empty.
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

Result<std::string, DecompressError> zstd_decompress(std::string_view data, uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return unexpected(DecompressError{false, 0, "zstd context allocation failed"});
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  // Holds the last ZSTD_decompressStream result, where 0 means the frame is fully decoded and
  // flushed. It starts nonzero so that the flush loop runs at least once.
  size_t last = 1;
  // One decoding step into a fresh chunk of output; false (with `err` set) on a fault, when the
  // output passed the limit, or when flushing makes no progress on an unfinished frame.
  DecompressError err;
  auto step = [&](bool flushing) -> bool {
    size_t old = out.size();
    out.resize(old + kChunk);
    ZSTD_outBuffer ob{out.data() + old, kChunk, 0};
    last = ZSTD_decompressStream(dctx.get(), &ob, &in);
    out.resize(old + ob.pos);
    if (ZSTD_isError(last)) {
      err = DecompressError{false, 0, ZSTD_getErrorName(last)};
      return false;
    }
    if (out.size() > limit) {
      err = DecompressError{true, out.size(), {}};
      return false;
    }
    // A flush step that writes nothing while the decoder still expects more means the input ended
    // mid-frame; without this check the flush loop would never end.
    if (flushing && ob.pos == 0 && last != 0) {
      err = DecompressError{false, 0, "truncated zstd frame"};
      return false;
    }
    return true;
  };
  while (in.pos < in.size) {
    if (!step(false)) return unexpected(std::move(err));
  }
  // Flush what the decoder still holds once the input is consumed.
  while (last != 0) {
    if (!step(true)) return unexpected(std::move(err));
  }
  return out;
}

}  // namespace

std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Gzip: return "gzip";
    case Encoding::Zstd: return "zstd";
    case Encoding::Identity: break;
  }
  return "identity";
}

std::optional<Encoding> parse_encoding(std::string_view name) {
  name = trim(name);
  // An empty name, such as an empty header value, counts as identity.
  if (name.empty() || iequals(name, "identity")) return Encoding::Identity;
  if (iequals(name, "gzip")) return Encoding::Gzip;
  if (iequals(name, "zstd")) return Encoding::Zstd;
  return std::nullopt;
}

Encoding negotiate_encoding(std::string_view accept_list, Encoding preferred) {
  std::optional<Encoding> first;
  bool preferred_listed = false;
  while (!accept_list.empty()) {
    size_t comma = accept_list.find(',');
    std::string_view item = accept_list.substr(0, comma);
    accept_list = comma == std::string_view::npos ? std::string_view{} : accept_list.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    // An entry whose parameter is q=0, written with up to three zero decimals, is a refusal and is
    // skipped entirely.
    if (semi != std::string_view::npos) {
      std::string_view params = trim(item.substr(semi + 1));
      if (params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000") continue;
    }
    if (name.empty()) continue;
    auto e = parse_encoding(name);
    if (!e) continue;
    if (*e == preferred) preferred_listed = true;
    // Identity is never chosen as the fallback. For example, "br, zstd, gzip" with Gzip preferred
    // gives Gzip; with Identity preferred it gives Zstd; an empty list gives Identity.
    if (!first && *e != Encoding::Identity) first = e;
  }
  if (preferred_listed) return preferred;
  return first.value_or(Encoding::Identity);
}

std::string compress(Encoding e, std::string_view data) {
  switch (e) {
    case Encoding::Gzip: return gzip_compress(data);
    case Encoding::Zstd: return zstd_compress(data);
    case Encoding::Identity: break;
  }
  return std::string(data);
}

Result<std::string, DecompressError> decompress(Encoding e, std::string_view data, uint64_t limit) {
  switch (e) {
    case Encoding::Gzip: return gzip_decompress(data, limit);
    case Encoding::Zstd: return zstd_decompress(data, limit);
    case Encoding::Identity: break;
  }
  // Identity still enforces the limit, so callers get the same too_large error whatever the
  // encoding.
  if (data.size() > limit) return unexpected(DecompressError{true, data.size(), {}});
  return std::string(data);
}

}  // namespace sandbox::rpc
