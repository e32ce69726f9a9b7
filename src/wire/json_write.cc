// JSON response writers: one compact object per message, written straight into a string.

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "util/utf8.h"
#include "wire/base64.h"
#include "wire/json.h"
#include "wire/wire_format.h"

namespace sandbox::wire {

namespace {


// Members of one object; the first written member gets no comma.
class Obj {
 public:
  // Writes '{' at construction, so a caller that creates an Obj must call close(). A nested Obj
  // writes into the same string right after the outer name().
  explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
  void close() { out_.push_back('}'); }

  // The name is copied without escaping, so only names that need none go here; map keys go through
  // key().
  void name(std::string_view n) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(n);
    out_ += "\":";
  }
  // A member name that needs escaping (a map key).
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, k);
    out_.push_back(':');
  }
  // An empty value is skipped, matching the proto3 default being omitted. For example,
  // text("reason", "") writes nothing and leaves first_ unchanged.
  void text(std::string_view n, std::string_view v) {
    if (v.empty()) return;
    name(n);
    append_json_string(out_, v);
  }
  // Writes the member even for empty bytes. A oneof member such as an empty stdout chunk must
  // still appear, or the event would read as unset.
  void bytes_always(std::string_view n, std::string_view v) {
    name(n);
    // Reserves room for the encoded bytes and the quotes, so the encoder appends without regrowing
    // the string.
    out_.reserve(out_.size() + base64_encoded_size(v.size()) + 3);
    out_.push_back('"');
    base64_encode(v, out_);
    out_.push_back('"');
  }
  void bytes(std::string_view n, std::string_view v) {
    if (!v.empty()) bytes_always(n, v);
  }
  // Zero is omitted. Taking int64 lets int32 and uint32 fields print as bare JSON numbers without
  // overflow.
  void num(std::string_view n, int64_t v) {
    if (v == 0) return;
    name(n);
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  // 64-bit values are written as JSON strings, as the proto3 JSON mapping does. For example, 5
  // becomes "5" with the quotes.
  void quoted_u64(std::string_view n, uint64_t v) {
    if (v == 0) return;
    name(n);
    fmt::format_to(std::back_inserter(out_), "\"{}\"", v);
  }
  void boolean(std::string_view n, bool v) {
    if (!v) return;
    name(n);
    out_ += "true";
  }
  void dbl(std::string_view n, double v) {
    // Compares the bit pattern, so only +0.0 is skipped. -0.0 has its sign bit set and is still
    // written.
    if (std::bit_cast<uint64_t>(v) == 0) return;
    name(n);
    // JSON has no literal for NaN or infinities, so they are written as the proto3 JSON string
    // forms.
    if (std::isnan(v)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(v)) {
      out_ += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
      fmt::format_to(std::back_inserter(out_), "{}", v);
    }
  }
  // first() and mark_written() let write_resources_json, which writes its own comma, take part in
  // this object's comma sequence.
  bool first() const { return first_; }
  std::string& out() { return out_; }
  void mark_written() { first_ = false; }

 private:
  std::string& out_;
  bool first_ = true;
};

void resources_body(std::string& out, const Resources& m) {
  Obj o(out);
  o.num("cpuMilli", m.cpu_milli);
  o.quoted_u64("memoryBytes", m.memory_bytes);
  o.num("gpu", m.gpu);
  o.quoted_u64("ephemeralStorageBytes", m.ephemeral_storage_bytes);
  o.close();
}

// An absent sub-message writes nothing. A present one is written even when all its fields are
// zero, giving an empty object.
void resources_member(Obj& o, std::string_view name, const std::optional<Resources>& r) {
  if (!r) return;
  write_resources_json(o.out(), name, *r, o.first());
  // Without this, the next member would see first_ still true and miss its comma.
  o.mark_written();
}

void session_info_body(std::string& out, const SessionInfo& m) {
  Obj o(out);
  o.text("version", m.version);
  o.text("backend", m.backend);
  resources_member(o, "resources", m.resources);
  o.close();
}

void termination_body(std::string& out, const Termination& m) {
  Obj o(out);
  o.num("exitCode", m.exit_code);
  o.text("reason", m.reason);
  o.quoted_u64("runtimeMs", m.runtime_ms);
  o.close();
}

// PutBytes and FetchFile responses share these field names, so one template serves both.
template <class M>
std::string written_response(const M& m) {
  std::string out;
  Obj o(out);
  o.text("targetPath", m.target_path);
  o.quoted_u64("bytesWritten", m.bytes_written);
  o.text("sha256", m.sha256);
  o.close();
  return out;
}

}  // namespace

// Appends a JSON string. Text that is not UTF-8 cannot be carried by JSON: each bad byte becomes
// U+FFFD so the output always parses.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x80) {
      // Find the length of a valid sequence starting here, else replace one byte.
      size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      // The sequence is copied only if enough bytes remain and they form valid UTF-8. A lone 0xc3
      // at the end fails the length test. Each failure advances one byte, so the following bytes
      // are checked on their own.
      if (static_cast<size_t>(end - p) >= n &&
          is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n))) {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      } else {
        out += "\xef\xbf\xbd";
        ++p;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++p;
  }
  out.push_back('"');
}

// The caller passes whether this is the object's first member, because the comma is decided
// outside Obj. The name is not escaped.
void write_resources_json(std::string& out, std::string_view name, const Resources& m, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out += "\":";
  resources_body(out, m);
}

std::string execute_response_to_json(const ExecuteResponse& m) {
  std::string out;
  Obj o(out);
  struct Visit {
    Obj& o;
    // An unset oneof writes no member, so the response is "{}".
    void operator()(const std::monostate&) const {}
    void operator()(const SessionInfo& s) const {
      o.name("sessionInfo");
      session_info_body(o.out(), s);
    }
    void operator()(const StdoutChunk& c) const { o.bytes_always("stdout", c.data); }
    void operator()(const StderrChunk& c) const { o.bytes_always("stderr", c.data); }
    void operator()(const Termination& t) const {
      o.name("termination");
      termination_body(o.out(), t);
    }
  };
  // At most one alternative is active, so the object gets at most one member.
  std::visit(Visit{o}, m.event);
  o.close();
  return out;
}

std::string health_response_to_json(const HealthResponse& m) {
  std::string out;
  Obj o(out);
  o.text("version", m.version);
  o.text("backend", m.backend);
  // Health uses the member name "resourceCeiling" but the same Resources body as session info.
  resources_member(o, "resourceCeiling", m.resource_ceiling);
  o.close();
  return out;
}

std::string put_bytes_response_to_json(const PutBytesResponse& m) { return written_response(m); }
std::string fetch_file_response_to_json(const FetchFileResponse& m) { return written_response(m); }

std::string get_bytes_response_to_json(const GetBytesResponse& m) {
  std::string out;
  // Sizes the buffer for the base64 data and both texts, plus headroom for member names,
  // punctuation and the number.
  out.reserve(base64_encoded_size(m.data.size()) + m.source_path.size() + m.sha256.size() + 96);
  Obj o(out);
  o.text("sourcePath", m.source_path);
  // Unlike stdout chunks, empty data here is omitted.
  o.bytes("data", m.data);
  o.quoted_u64("bytesRead", m.bytes_read);
  o.text("sha256", m.sha256);
  o.close();
  return out;
}

std::string fetch_dir_response_to_json(const FetchDirResponse& m) {
  std::string out;
  Obj o(out);
  o.text("targetPath", m.target_path);
  // file_count is int32, so it is a bare number, while bytes_written is quoted.
  o.num("fileCount", m.file_count);
  o.quoted_u64("bytesWritten", m.bytes_written);
  o.close();
  return out;
}

std::string execute_request_to_json(const ExecuteRequest& m) {
  std::string out;
  Obj o(out);
  o.bytes("input", m.input);
  if (!m.env.empty()) {
    o.name("env");
    // The inner object opens directly after "env": and gets its own comma tracking.
    Obj e(out);
    for (const auto& [k, v] : m.env) {
      e.key(k);
      // Map values are written even when empty, since each key must have a value.
      append_json_string(out, v);
    }
    e.close();
  }
  o.text("clientId", m.client_id);
  o.text("parentRequestId", m.parent_request_id);
  // A zero (UNSPECIFIED) value is omitted. A known number is written as its name, and an unknown
  // one as a bare number. For example, 2 gives "SCRIPT_TYPE_SHELL" and 7 gives 7.
  auto enum_member = [&](std::string_view n, int32_t number, std::string_view name) {
    if (number == 0) return;
    o.name(n);
    if (!name.empty()) {
      append_json_string(out, name);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", number);
    }
  };
  enum_member("scriptType", m.script_type.number(), script_type_name(m.script_type.number()));
  o.text("workingDir", m.working_dir);
  o.boolean("streamStdout", m.stream_stdout);
  o.boolean("streamStderr", m.stream_stderr);
  resources_member(o, "resources", m.resources);
  enum_member("networkMode", m.network_mode.number(), network_mode_name(m.network_mode.number()));
  if (!m.network_allowlist.empty()) {
    o.name("networkAllowlist");
    // The array is written by hand with its own commas between elements.
    out.push_back('[');
    for (size_t i = 0; i < m.network_allowlist.size(); ++i) {
      if (i) out.push_back(',');
      append_json_string(out, m.network_allowlist[i]);
    }
    out.push_back(']');
  }
  o.dbl("timeoutS", m.timeout_s);
  o.close();
  return out;
}

}  // namespace sandbox::wire
