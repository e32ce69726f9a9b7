// Two-pass writers: the size pass fills the LengthCache, the write pass appends into a string
// reserved at the exact total. Each message's field list is written once, as an `emit` template
// run by both passes, so the two cannot disagree on which fields go out.

#include "wire/encode.h"

#include <bit>
#include <cassert>
#include <string_view>

#include "wire/wire_format.h"

namespace sandbox::wire {

using detail::kFixed64;
using detail::kLen;
using detail::kVarint;
using detail::varint_size;

namespace {

// Packs the field number above three wire-type bits; e.g. field 10 with wire type 2 gives 82 (one
// varint byte), and field 16 with wire type 1 gives 129 (two bytes).
constexpr uint64_t tag_of(uint32_t field, uint32_t wt) { return (static_cast<uint64_t>(field) << 3) | wt; }

// Has the same methods as Writer but only adds up byte counts. Both are driven by one emit
// template, so each skip rule (zero, empty, absent) must match between the two structs.
struct Sizer {
  LengthCache* cache;
  uint64_t n = 0;

  void tag(uint32_t f, uint32_t wt) { n += varint_size(tag_of(f, wt)); }
  // A zero value is not written at all; e.g. u64(3, 300) costs one tag byte plus two varint bytes.
  void u64(uint32_t f, uint64_t v) {
    if (v != 0) {
      tag(f, kVarint);
      n += varint_size(v);
    }
  }
  // A negative int32 is sign-extended to 64 bits, so -1 becomes a ten-byte varint, the form that
  // FieldReader::enumeration narrows back.
  void i32(uint32_t f, int32_t v) { u64(f, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void boolean(uint32_t f, bool v) { u64(f, v ? 1 : 0); }
  // Writes even an empty value. It is used where an empty value must still appear, such as a chunk
  // event of the oneof or a repeated allowlist entry.
  void bytes_always(uint32_t f, std::string_view s) {
    tag(f, kLen);
    n += varint_size(s.size()) + s.size();
  }
  void bytes(uint32_t f, std::string_view s) {
    if (!s.empty()) bytes_always(f, s);
  }
  void f64(uint32_t f, double d) {
    // Tests the bit pattern, not the numeric value, so -0.0 is written and only +0.0 is skipped.
    if (std::bit_cast<uint64_t>(d) != 0) {
      tag(f, kFixed64);
      n += 8;
    }
  }
  template <class M>
  void message(uint32_t f, const M& m) {
    // The slot is reserved before the children are sized, so slots are in pre-order (parent before
    // its nested messages). Writer::message reads them with next() in that same order.
    size_t slot = cache->reserve();
    Sizer sub{cache};
    emit(sub, m);
    cache->set(slot, sub.n);
    tag(f, kLen);
    n += varint_size(sub.n) + sub.n;
  }
  void map_entry(uint32_t f, std::string_view k, std::string_view v) {
    // Two one-byte tags (fields 1 and 2, wire type 2) plus each string with its length prefix; key
    // and value are always written, even when empty. E.g. key "A" and value "bc" give 2+1+1+1+2 =
    // 7.
    uint64_t c = 2 + varint_size(k.size()) + k.size() + varint_size(v.size()) + v.size();
    tag(f, kLen);
    n += varint_size(c) + c;
  }
  void unknown(const UnknownFields& u) {
    // Unknown fields are stored together with their tags, so their size is just their stored
    // length.
    for (const auto& s : u) n += s.size();
  }
};

struct Writer {
  LengthCache* cache;
  std::string& out;

  void varint(uint64_t v) {
    // Ten bytes is the longest varint a 64-bit value can need.
    char buf[10];
    char* e = detail::put_varint(buf, v);
    out.append(buf, static_cast<size_t>(e - buf));
  }
  void tag(uint32_t f, uint32_t wt) { varint(tag_of(f, wt)); }
  void u64(uint32_t f, uint64_t v) {
    if (v != 0) {
      tag(f, kVarint);
      varint(v);
    }
  }
  void i32(uint32_t f, int32_t v) { u64(f, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void boolean(uint32_t f, bool v) { u64(f, v ? 1 : 0); }
  void bytes_always(uint32_t f, std::string_view s) {
    tag(f, kLen);
    varint(s.size());
    out.append(s);
  }
  void bytes(uint32_t f, std::string_view s) {
    if (!s.empty()) bytes_always(f, s);
  }
  void f64(uint32_t f, double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    if (bits != 0) {
      tag(f, kFixed64);
      char buf[8];
      // Bytes go out least significant first, whatever the host's byte order.
      for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(bits >> (8 * i));
      out.append(buf, 8);
    }
  }
  template <class M>
  void message(uint32_t f, const M& m) {
    tag(f, kLen);
    // The child's length is taken from the slot the size pass filled; messages must be visited in
    // the same order as in Sizer, or the lengths fall out of step.
    varint(cache->next());
    emit(*this, m);
  }
  void map_entry(uint32_t f, std::string_view k, std::string_view v) {
    // Same count as Sizer::map_entry, so the prefix matches the two bytes_always calls that
    // follow.
    uint64_t c = 2 + varint_size(k.size()) + k.size() + varint_size(v.size()) + v.size();
    tag(f, kLen);
    varint(c);
    bytes_always(1, k);
    bytes_always(2, v);
  }
  void unknown(const UnknownFields& u) {
    for (const auto& s : u) out.append(s);
  }
};

template <class W>
void emit(W& w, const Resources& m) {
  w.u64(1, m.cpu_milli);
  w.u64(2, m.memory_bytes);
  w.u64(3, m.gpu);
  w.u64(4, m.ephemeral_storage_bytes);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const SessionInfo& m) {
  w.bytes(1, m.version);
  w.bytes(2, m.backend);
  if (m.resources) w.message(3, *m.resources);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const Termination& m) {
  w.i32(1, m.exit_code);
  w.bytes(2, m.reason);
  w.u64(3, m.runtime_ms);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const ExecuteResponse& m) {
  struct Visit {
    W& w;
    // Writes only the active event. An empty variant writes nothing, and chunks use bytes_always
    // so that an empty chunk still marks its event.
    void operator()(const std::monostate&) const {}
    void operator()(const SessionInfo& s) const { w.message(1, s); }
    void operator()(const StdoutChunk& c) const { w.bytes_always(2, c.data); }
    void operator()(const StderrChunk& c) const { w.bytes_always(3, c.data); }
    void operator()(const Termination& t) const { w.message(4, t); }
  };
  std::visit(Visit{w}, m.event);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const HealthResponse& m) {
  w.bytes(1, m.version);
  w.bytes(2, m.backend);
  if (m.resource_ceiling) w.message(3, *m.resource_ceiling);
  w.unknown(m.unknown_fields);
}

// Serves the two response types that share these three field numbers and types.
template <class W, class M>
void emit_written(W& w, const M& m) {
  w.bytes(1, m.target_path);
  w.u64(2, m.bytes_written);
  w.bytes(3, m.sha256);
  w.unknown(m.unknown_fields);
}
template <class W>
void emit(W& w, const PutBytesResponse& m) { emit_written(w, m); }
template <class W>
void emit(W& w, const FetchFileResponse& m) { emit_written(w, m); }

template <class W>
void emit(W& w, const GetBytesResponse& m) {
  w.bytes(1, m.source_path);
  w.bytes(2, m.data);
  w.u64(3, m.bytes_read);
  w.bytes(4, m.sha256);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const FetchDirResponse& m) {
  w.bytes(1, m.target_path);
  w.i32(2, m.file_count);
  w.u64(3, m.bytes_written);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const ExecuteRequest& m) {
  w.bytes(1, m.input);
  for (const auto& [k, v] : m.env) w.map_entry(2, k, v);
  w.bytes(3, m.client_id);
  w.bytes(4, m.parent_request_id);
  // The enum goes out as its int32 number; 0 is omitted like any zero scalar.
  w.i32(5, m.script_type.number());
  w.bytes(6, m.working_dir);
  w.boolean(7, m.stream_stdout);
  w.boolean(8, m.stream_stderr);
  // Present resources are written even when all zero, as tag 82 followed by length 0: two bytes.
  if (m.resources) w.message(10, *m.resources);
  w.i32(14, m.network_mode.number());
  for (const auto& a : m.network_allowlist) w.bytes_always(15, a);
  w.f64(16, m.timeout_s);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const HealthRequest& m) {
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const FetchFileRequest& m) {
  w.bytes(1, m.uri);
  w.bytes(2, m.target_path);
  w.u64(3, m.mode);
  w.boolean(4, m.overwrite);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const FetchDirRequest& m) {
  w.bytes(1, m.uri);
  w.bytes(2, m.target_path);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const PutBytesRequest& m) {
  w.bytes(1, m.target_path);
  w.bytes(2, m.data);
  w.u64(3, m.mode);
  w.boolean(4, m.overwrite);
  w.unknown(m.unknown_fields);
}

template <class W>
void emit(W& w, const GetBytesRequest& m) {
  w.bytes(1, m.source_path);
  w.u64(2, m.max_bytes);
  w.unknown(m.unknown_fields);
}

template <class M>
uint64_t size_of(const M& m, LengthCache& cache) {
  Sizer s{&cache};
  emit(s, m);
  return s.n;
}

template <class M>
std::string encode(const M& m) {
  LengthCache cache;
  uint64_t n = size_of(m, cache);
  std::string out;
  // An all-default message encodes to nothing, so the write pass is skipped.
  if (n == 0) return out;
  // The reserve is exact, so appending during the write pass never reallocates.
  out.reserve(static_cast<size_t>(n));
  Writer w{&cache, out};
  emit(w, m);
  // Checks that the two passes agreed on the total length.
  assert(out.size() == n);
  return out;
}

}  // namespace

// Uses a fresh cache on each call because only the total is returned.
uint64_t resources_encoded_len(const Resources& m) {
  LengthCache c;
  return size_of(m, c);
}
uint64_t get_bytes_response_encoded_len(const GetBytesResponse& m) {
  LengthCache c;
  return size_of(m, c);
}
uint64_t termination_encoded_len(const Termination& m) {
  LengthCache c;
  return size_of(m, c);
}
uint64_t put_bytes_response_encoded_len(const PutBytesResponse& m) {
  LengthCache c;
  return size_of(m, c);
}
uint64_t fetch_file_response_encoded_len(const FetchFileResponse& m) {
  LengthCache c;
  return size_of(m, c);
}
uint64_t fetch_dir_response_encoded_len(const FetchDirResponse& m) {
  LengthCache c;
  return size_of(m, c);
}
// These types can hold nested messages, so this size pass records their lengths in the caller's
// cache.
uint64_t session_info_encoded_len(const SessionInfo& m, LengthCache& cache) { return size_of(m, cache); }
uint64_t health_response_encoded_len(const HealthResponse& m, LengthCache& cache) { return size_of(m, cache); }
uint64_t execute_response_encoded_len(const ExecuteResponse& m, LengthCache& cache) {
  return size_of(m, cache);
}
uint64_t execute_request_encoded_len(const ExecuteRequest& m, LengthCache& cache) { return size_of(m, cache); }

// Runs the write pass without a size pass: Resources holds no nested message, so Writer never asks
// the empty cache for a length, and bytes are appended straight to out.
void encode_resources(const Resources& m, std::string& out) {
  LengthCache cache;
  Writer w{&cache, out};
  emit(w, m);
}

std::string encode_resources(const Resources& m) { return encode(m); }
std::string encode_execute_response(const ExecuteResponse& m) { return encode(m); }
std::string encode_session_info(const SessionInfo& m) { return encode(m); }
std::string encode_termination(const Termination& m) { return encode(m); }
std::string encode_health_response(const HealthResponse& m) { return encode(m); }
std::string encode_put_bytes_response(const PutBytesResponse& m) { return encode(m); }
std::string encode_fetch_file_response(const FetchFileResponse& m) { return encode(m); }
std::string encode_get_bytes_response(const GetBytesResponse& m) { return encode(m); }
std::string encode_fetch_dir_response(const FetchDirResponse& m) { return encode(m); }
std::string encode_execute_request(const ExecuteRequest& m) { return encode(m); }
std::string encode_health_request(const HealthRequest& m) { return encode(m); }
std::string encode_fetch_file_request(const FetchFileRequest& m) { return encode(m); }
std::string encode_fetch_dir_request(const FetchDirRequest& m) { return encode(m); }
std::string encode_put_bytes_request(const PutBytesRequest& m) { return encode(m); }
std::string encode_get_bytes_request(const GetBytesRequest& m) { return encode(m); }

}  // namespace sandbox::wire
