// One-pass view decoders of the sandbox.v2 requests.

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"
#include "wire/views.h"
#include "wire/wire_format.h"

namespace sandbox::wire {

using detail::Cursor;
using detail::kFixed64;
using detail::kLen;
using detail::kVarint;
using detail::mismatch;
using K = WireDecodeError::Kind;

// Builds the text from the kind and from the fields stored with it (got, field, expected); each
// kind reads only the fields it uses.
std::string WireDecodeError::message() const {
  switch (kind) {
    case K::UnexpectedEnd: return "unexpected end of buffer";
    case K::VarintTooLong: return "varint exceeded maximum length of 10 bytes";
    case K::InvalidWireType: return fmt::format("invalid wire type: {}", got);
    case K::InvalidFieldNumber: return "invalid field number";
    case K::WireTypeMismatch:
      return fmt::format("wire type mismatch on field {}: expected {}, got {}", field, expected, got);
    case K::InvalidUtf8: return "invalid UTF-8 in string field";
    case K::RecursionLimit: return "recursion limit exceeded";
    case K::InvalidEndGroup: return fmt::format("invalid end-group tag: field number {}", field);
  }
  return "unknown decode error";
}

namespace detail {

// Moves the cursor past one field's value, chosen by wire type, without interpreting it. A group
// is skipped by reading nested tags until its end-group tag, and each nesting level costs one unit
// of budget. Deep group nesting therefore ends in RecursionLimit instead of unbounded recursion.
Status<WireDecodeError> skip_field(Cursor& c, uint32_t field, uint32_t wire_type, int budget) {
  switch (wire_type) {
    case kVarint: {
      uint64_t v;
      return c.varint(v);
    }
    case kFixed64: return c.skip(8);
    case kLen: {
      std::string_view s;
      return c.bytes(s);
    }
    case kFixed32: return c.skip(4);
    case kStartGroup: {
      // The budget is checked before any nested tag is read, so a start-group tag with budget 0
      // fails at once.
      if (budget <= 0) return unexpected(err(K::RecursionLimit));
      for (;;) {
        uint32_t f, wt;
        if (auto s = c.tag(f, wt); !s) return s;
        if (wt == kEndGroup) {
          // An end-group tag must carry the field number of the start-group it closes; e.g. a
          // group opened on field 5 and closed on field 6 fails, with 6 reported as the field.
          if (f != field) {
            WireDecodeError e = err(K::InvalidEndGroup);
            e.field = f;
            return unexpected(e);
          }
          return Ok{};
        }
        if (auto s = skip_field(c, f, wt, budget - 1); !s) return s;
      }
    }
    default: {
      // A bare end-group tag outside any group.
      WireDecodeError e = err(K::InvalidWireType);
      e.got = wire_type;
      return unexpected(e);
    }
  }
}


}  // namespace detail

namespace {

// Field readers: each checks the wire type against the schema's, then reads the value.
struct FieldReader {
  // The cursor sits just after the tag; field and wt are that tag's field number and wire type.
  Cursor& c;
  uint32_t field;
  uint32_t wt;

  // Every typed reader checks here first, so a known field that arrives with another wire type
  // becomes an error instead of being kept as unknown.
  Status<WireDecodeError> want(uint32_t expected) const {
    if (wt != expected) return unexpected(mismatch(field, expected, wt));
    return Ok{};
  }
  Status<WireDecodeError> u64(uint64_t& out) {
    if (auto s = want(kVarint); !s) return s;
    return c.varint(out);
  }
  Status<WireDecodeError> u32(uint32_t& out) {
    uint64_t v = 0;
    if (auto s = u64(v); !s) return s;
    // Keeps only the low 32 bits; e.g. a varint of 2^32 + 5 reads as 5.
    out = static_cast<uint32_t>(v);
    return Ok{};
  }
  Status<WireDecodeError> boolean(bool& out) {
    uint64_t v = 0;
    if (auto s = u64(v); !s) return s;
    // Any non-zero varint reads as true, not only 1.
    out = v != 0;
    return Ok{};
  }
  template <class E>
  Status<WireDecodeError> enumeration(OpenEnum<E>& out) {
    uint64_t v = 0;
    if (auto s = u64(v); !s) return s;
    // Narrows through uint32 to int32, so a negative number sent as its ten-byte sign extension
    // comes back negative; e.g. -1 arrives as 2^64 - 1, whose low 32 bits 0xffffffff give -1.
    out = OpenEnum<E>::from_number(static_cast<int32_t>(static_cast<uint32_t>(v)));
    return Ok{};
  }
  Status<WireDecodeError> bytes(std::string_view& out) {
    if (auto s = want(kLen); !s) return s;
    // The result is a string_view, so whatever it refers to must stay alive for as long as the
    // view is used.
    return c.bytes(out);
  }
  Status<WireDecodeError> text(std::string_view& out) {
    if (auto s = bytes(out); !s) return s;
    // Only string fields get the UTF-8 check; bytes fields (input, data) pass through unchecked.
    if (!is_valid_utf8(out)) return unexpected(detail::err(K::InvalidUtf8));
    return Ok{};
  }
  Status<WireDecodeError> f64(double& out) {
    if (auto s = want(kFixed64); !s) return s;
    uint64_t bits = 0;
    if (auto s = c.fixed64(bits); !s) return s;
    // Reinterprets the 64 bits as a double without arithmetic conversion, so NaN payloads and -0.0
    // arrive unchanged.
    out = std::bit_cast<double>(bits);
    return Ok{};
  }
};

// Skips an unknown field and records it, tag included, exactly as received.
Status<WireDecodeError> keep_unknown(Cursor& c, const uint8_t* tag_start, uint32_t field, uint32_t wt,
                                     int budget, UnknownFieldViews& out) {
  if (auto s = detail::skip_field(c, field, wt, budget); !s) return s;
  // The recorded span runs from the tag's first byte to the cursor after the skip, so writing it
  // out again reproduces the field byte for byte.
  out.emplace_back(reinterpret_cast<const char*>(tag_start), static_cast<size_t>(c.p - tag_start));
  return Ok{};
}

// The tag loop shared by every decoder; `known` handles a field and returns false when the
// field number is not part of the message.
template <class Known>
Status<WireDecodeError> tag_loop(std::string_view bytes, int budget, UnknownFieldViews& unknown,
                                 Known&& known) {
  Cursor c(bytes);
  while (!c.done()) {
    // The start is saved before the tag is read so that an unknown field can be kept together with
    // its tag.
    const uint8_t* start = c.p;
    uint32_t field, wt;
    if (auto s = c.tag(field, wt); !s) return s;
    FieldReader r{c, field, wt};
    bool handled = false;
    // When known marks a field handled, it has already consumed the value. Otherwise the cursor
    // still sits after the tag, and keep_unknown skips and records the field.
    if (auto s = known(r, handled); !s) return s;
    if (!handled) {
      if (auto s = keep_unknown(c, start, field, wt, budget, unknown); !s) return s;
    }
  }
  return Ok{};
}

// Decodes one map entry: field 1 is the key and field 2 the value. Any other field is skipped and
// not recorded, and a missing key or value keeps the value the caller passed in (empty in
// merge_execute_request_view). A repeated key or value field keeps its last occurrence.
Status<WireDecodeError> read_env_entry(std::string_view entry, int budget,
                                       std::pair<std::string_view, std::string_view>& out) {
  Cursor c(entry);
  while (!c.done()) {
    uint32_t field, wt;
    if (auto s = c.tag(field, wt); !s) return s;
    FieldReader r{c, field, wt};
    if (field == 1) {
      if (auto s = r.text(out.first); !s) return s;
    } else if (field == 2) {
      if (auto s = r.text(out.second); !s) return s;
    } else if (auto s = detail::skip_field(c, field, wt, budget); !s) {
      return s;
    }
  }
  return Ok{};
}

}  // namespace

// Merges into v instead of replacing it: fields absent from bytes keep their earlier values, and a
// scalar that appears twice ends with its last value.
Status<WireDecodeError> merge_resources_view(ResourcesView& v, std::string_view bytes, int budget) {
  return tag_loop(bytes, budget, v.unknown_fields, [&](FieldReader& r, bool& handled) -> Status<WireDecodeError> {
    handled = true;
    switch (r.field) {
      case 1: return r.u32(v.cpu_milli);
      case 2: return r.u64(v.memory_bytes);
      case 3: return r.u32(v.gpu);
      case 4: return r.u64(v.ephemeral_storage_bytes);
      default: handled = false; return Ok{};
    }
  });
}

Status<WireDecodeError> merge_execute_request_view(ExecuteRequestView& v, std::string_view bytes,
                                                   int budget) {
  return tag_loop(bytes, budget, v.unknown_fields, [&](FieldReader& r, bool& handled) -> Status<WireDecodeError> {
    handled = true;
    switch (r.field) {
      case 1: return r.bytes(v.input);
      case 2: {
        std::string_view entry;
        if (auto s = r.bytes(entry); !s) return s;
        std::pair<std::string_view, std::string_view> kv;
        // The entry is a nested message, so it is given one level less of budget.
        if (auto s = read_env_entry(entry, budget - 1, kv); !s) return s;
        // Entries are appended in arrival order; repeated keys are all kept.
        v.env.push_back(kv);
        return Ok{};
      }
      case 3: return r.text(v.client_id);
      case 4: return r.text(v.parent_request_id);
      case 5: return r.enumeration(v.script_type);
      case 6: return r.text(v.working_dir);
      case 7: return r.boolean(v.stream_stdout);
      case 8: return r.boolean(v.stream_stderr);
      case 10: {
        std::string_view payload;
        if (auto s = r.bytes(payload); !s) return s;
        // Each nested message costs a level. With budget 0 a resources field fails even though
        // Resources itself holds no messages, and the payload has already been read by then.
        if (budget <= 0) return unexpected(detail::err(K::RecursionLimit));
        // A second field 10 merges into the resources already read instead of replacing them; e.g.
        // {cpu_milli 1} followed by {memory_bytes 2} gives both values.
        if (!v.resources) v.resources.emplace();
        return merge_resources_view(*v.resources, payload, budget - 1);
      }
      case 14: return r.enumeration(v.network_mode);
      case 15: {
        std::string_view entry;
        if (auto s = r.text(entry); !s) return s;
        // Each occurrence adds one entry, and an empty string still counts as one.
        v.network_allowlist.push_back(entry);
        return Ok{};
      }
      case 16: return r.f64(v.timeout_s);
      default: handled = false; return Ok{};
    }
  });
}

Result<ExecuteRequestView, WireDecodeError> decode_execute_request_view(std::string_view bytes, int budget) {
  ExecuteRequestView v;
  if (auto s = merge_execute_request_view(v, bytes, budget); !s) return unexpected(s.error());
  return v;
}

// Health requests have no known fields, so every field lands in unknown_fields.
Result<HealthRequestView, WireDecodeError> decode_health_request_view(std::string_view bytes, int budget) {
  HealthRequestView v;
  auto s = tag_loop(bytes, budget, v.unknown_fields,
                    [](FieldReader&, bool& handled) -> Status<WireDecodeError> {
                      handled = false;
                      return Ok{};
                    });
  if (!s) return unexpected(s.error());
  return v;
}

Result<FetchFileRequestView, WireDecodeError> decode_fetch_file_request_view(std::string_view bytes,
                                                                             int budget) {
  FetchFileRequestView v;
  auto s = tag_loop(bytes, budget, v.unknown_fields, [&](FieldReader& r, bool& handled) -> Status<WireDecodeError> {
    handled = true;
    switch (r.field) {
      case 1: return r.text(v.uri);
      case 2: return r.text(v.target_path);
      case 3: return r.u32(v.mode);
      case 4: return r.boolean(v.overwrite);
      default: handled = false; return Ok{};
    }
  });
  if (!s) return unexpected(s.error());
  return v;
}

Result<FetchDirRequestView, WireDecodeError> decode_fetch_dir_request_view(std::string_view bytes,
                                                                           int budget) {
  FetchDirRequestView v;
  auto s = tag_loop(bytes, budget, v.unknown_fields, [&](FieldReader& r, bool& handled) -> Status<WireDecodeError> {
    handled = true;
    switch (r.field) {
      case 1: return r.text(v.uri);
      case 2: return r.text(v.target_path);
      default: handled = false; return Ok{};
    }
  });
  if (!s) return unexpected(s.error());
  return v;
}

Result<PutBytesRequestView, WireDecodeError> decode_put_bytes_request_view(std::string_view bytes,
                                                                           int budget) {
  PutBytesRequestView v;
  auto s = tag_loop(bytes, budget, v.unknown_fields, [&](FieldReader& r, bool& handled) -> Status<WireDecodeError> {
    handled = true;
    switch (r.field) {
      case 1: return r.text(v.target_path);
      case 2: return r.bytes(v.data);
      case 3: return r.u32(v.mode);
      case 4: return r.boolean(v.overwrite);
      default: handled = false; return Ok{};
    }
  });
  if (!s) return unexpected(s.error());
  return v;
}

Result<GetBytesRequestView, WireDecodeError> decode_get_bytes_request_view(std::string_view bytes,
                                                                           int budget) {
  GetBytesRequestView v;
  auto s = tag_loop(bytes, budget, v.unknown_fields, [&](FieldReader& r, bool& handled) -> Status<WireDecodeError> {
    handled = true;
    switch (r.field) {
      case 1: return r.text(v.source_path);
      case 2: return r.u64(v.max_bytes);
      default: handled = false; return Ok{};
    }
  });
  if (!s) return unexpected(s.error());
  return v;
}

bool operator==(const ExecuteRequestView& a, const ExecuteRequestView& b) {
  // timeout_s is compared by bit pattern, so two identical NaNs compare equal while 0.0 and -0.0
  // do not.
  return a.input == b.input && a.env == b.env && a.client_id == b.client_id &&
         a.parent_request_id == b.parent_request_id && a.script_type == b.script_type &&
         a.working_dir == b.working_dir && a.stream_stdout == b.stream_stdout &&
         a.stream_stderr == b.stream_stderr && a.resources == b.resources &&
         a.network_mode == b.network_mode && a.network_allowlist == b.network_allowlist &&
         std::bit_cast<uint64_t>(a.timeout_s) == std::bit_cast<uint64_t>(b.timeout_s) &&
         a.unknown_fields == b.unknown_fields;
}

namespace {
// Copies each recorded field into the owned container, keeping their order.
UnknownFields own(const UnknownFieldViews& u) { return UnknownFields(u.begin(), u.end()); }
}  // namespace

Resources to_owned(const ResourcesView& v) {
  return Resources{v.cpu_milli, v.memory_bytes, v.gpu, v.ephemeral_storage_bytes, own(v.unknown_fields)};
}

// Copies every borrowed string, entry and unknown field, so the result no longer refers to the
// decoded buffer.
ExecuteRequest to_owned(const ExecuteRequestView& v) {
  ExecuteRequest r;
  r.input = std::string(v.input);
  r.env.reserve(v.env.size());
  for (const auto& [k, val] : v.env) r.env.emplace_back(std::string(k), std::string(val));
  r.client_id = std::string(v.client_id);
  r.parent_request_id = std::string(v.parent_request_id);
  r.script_type = v.script_type;
  r.working_dir = std::string(v.working_dir);
  r.stream_stdout = v.stream_stdout;
  r.stream_stderr = v.stream_stderr;
  // Resources are copied only when present, so an absent message stays absent instead of becoming
  // all zeros.
  if (v.resources) r.resources = to_owned(*v.resources);
  r.network_mode = v.network_mode;
  r.network_allowlist.assign(v.network_allowlist.begin(), v.network_allowlist.end());
  r.timeout_s = v.timeout_s;
  r.unknown_fields = own(v.unknown_fields);
  return r;
}

HealthRequest to_owned(const HealthRequestView& v) { return HealthRequest{own(v.unknown_fields)}; }

FetchFileRequest to_owned(const FetchFileRequestView& v) {
  return FetchFileRequest{std::string(v.uri), std::string(v.target_path), v.mode, v.overwrite,
                          own(v.unknown_fields)};
}

FetchDirRequest to_owned(const FetchDirRequestView& v) {
  return FetchDirRequest{std::string(v.uri), std::string(v.target_path), own(v.unknown_fields)};
}

PutBytesRequest to_owned(const PutBytesRequestView& v) {
  return PutBytesRequest{std::string(v.target_path), std::string(v.data), v.mode, v.overwrite,
                         own(v.unknown_fields)};
}

GetBytesRequest to_owned(const GetBytesRequestView& v) {
  return GetBytesRequest{std::string(v.source_path), v.max_bytes, own(v.unknown_fields)};
}

}  // namespace sandbox::wire
