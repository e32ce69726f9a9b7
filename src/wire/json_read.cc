// JSON request readers. RapidJSON does the tokenising (escapes, number syntax, structure) and
// pushes events into a small state machine that knows the messages: a stack of frames, one per
// open object or array, each holding the slots of the fields it may fill. Values are checked and
// stored as they stream past, so the first fault in reading order is the one reported, and nothing
// but the request itself is kept in memory.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "wire/base64.h"
#include "wire/encode.h"
#include "wire/json.h"
#include "wire/wire_format.h"

namespace sandbox::wire {

namespace {

// Nesting allowed inside skipped members; deeper input is refused rather than walked.
constexpr int kMaxSkipDepth = 128;

// How a slot's value is checked and where it is stored. apply switches on it to pick the accepted
// event types and the C++ type behind the slot's pointer.
enum class Kind { Text, Bytes, Bool, U32, U64, Double, ScriptType, NetworkMode, Env, List, Resources };

// One field a frame may fill. A key matches if it equals either the JSON name or the proto name.
// `ptr` points into the caller's message, and its real type is fixed by `kind`; at<T> casts it
// back, so each add call in bind must pair a kind with a field of the matching type.
struct Slot {
  std::string_view json;
  std::string_view proto;
  Kind kind;
  void* ptr;
};

// One event that starts a value.
struct Ev {
  // Only Number and String events carry text. That text is read inside the handler call, and
  // everything kept from it is copied into the message before the handler returns.
  enum Type { Null, Bool, Number, String, StartObject, StartArray } type;
  bool b = false;
  std::string_view text;  // string contents or number literal
};

// One open container. Object and Array frames fill message slots by name or by position. Env fills
// a list of key/value pairs, List fills a list of strings, and Skip only counts the nesting of an
// unknown member. Each type uses only its own fields.
struct Frame {
  enum Type { Object, Array, Env, List, Skip } type = Object;
  std::vector<Slot> slots;
  // Bit i is set once slot i has been named in either spelling, so a second naming is refused as a
  // duplicate.
  uint32_t seen = 0;
  int pending = -1;  // Object: slot of the coming value; kSkipValue for an unknown member
  // Array form assigns elements to slots in the order bind added them.
  size_t next = 0;   // Array: index of the next field
  std::vector<std::pair<std::string, std::string>>* env = nullptr;
  // Maps each key already stored to its index in `env`, so a repeated key updates that entry
  // instead of appending.
  std::unordered_map<std::string, size_t> env_index;
  // The last key read in an Env frame; it is moved into the list when its value arrives.
  std::string key;
  std::vector<std::string>* list = nullptr;
  // Starts at 1 for the container that opened the skip. Each nested opening adds one and each
  // close takes one, and the frame is popped when the count reaches 0.
  int depth = 0;  // Skip

  void add(std::string_view json, std::string_view proto, Kind kind, void* ptr) {
    slots.push_back(Slot{json, proto, kind, ptr});
  }
};
// Distinct from -1, which means no key is waiting for a value.
constexpr int kSkipValue = -2;

// The add order here is also the element order accepted for the array form of Resources.
void bind(Frame& f, Resources& m) {
  f.add("cpuMilli", "cpu_milli", Kind::U32, &m.cpu_milli);
  f.add("memoryBytes", "memory_bytes", Kind::U64, &m.memory_bytes);
  f.add("gpu", "gpu", Kind::U32, &m.gpu);
  f.add("ephemeralStorageBytes", "ephemeral_storage_bytes", Kind::U64, &m.ephemeral_storage_bytes);
}
// Twelve slots. In array form, ["aGk=", {}] sets input to the decoded bytes and env to an empty
// map, and the remaining fields keep their defaults.
void bind(Frame& f, ExecuteRequest& m) {
  f.add("input", "input", Kind::Bytes, &m.input);
  f.add("env", "env", Kind::Env, &m.env);
  f.add("clientId", "client_id", Kind::Text, &m.client_id);
  f.add("parentRequestId", "parent_request_id", Kind::Text, &m.parent_request_id);
  f.add("scriptType", "script_type", Kind::ScriptType, &m.script_type);
  f.add("workingDir", "working_dir", Kind::Text, &m.working_dir);
  f.add("streamStdout", "stream_stdout", Kind::Bool, &m.stream_stdout);
  f.add("streamStderr", "stream_stderr", Kind::Bool, &m.stream_stderr);
  f.add("resources", "resources", Kind::Resources, &m.resources);
  f.add("networkMode", "network_mode", Kind::NetworkMode, &m.network_mode);
  f.add("networkAllowlist", "network_allowlist", Kind::List, &m.network_allowlist);
  f.add("timeoutS", "timeout_s", Kind::Double, &m.timeout_s);
}
// No slots: any member of the object form is skipped, and any element of the array form fails with
// "trailing characters".
void bind(Frame&, HealthRequest&) {}
void bind(Frame& f, FetchFileRequest& m) {
  f.add("uri", "uri", Kind::Text, &m.uri);
  f.add("targetPath", "target_path", Kind::Text, &m.target_path);
  f.add("mode", "mode", Kind::U32, &m.mode);
  f.add("overwrite", "overwrite", Kind::Bool, &m.overwrite);
}
void bind(Frame& f, FetchDirRequest& m) {
  f.add("uri", "uri", Kind::Text, &m.uri);
  f.add("targetPath", "target_path", Kind::Text, &m.target_path);
}
void bind(Frame& f, PutBytesRequest& m) {
  f.add("targetPath", "target_path", Kind::Text, &m.target_path);
  f.add("data", "data", Kind::Bytes, &m.data);
  f.add("mode", "mode", Kind::U32, &m.mode);
  f.add("overwrite", "overwrite", Kind::Bool, &m.overwrite);
}
void bind(Frame& f, GetBytesRequest& m) {
  f.add("sourcePath", "source_path", Kind::Text, &m.source_path);
  f.add("maxBytes", "max_bytes", Kind::U64, &m.max_bytes);
}

// Text in the debug form used inside messages: quoted, with backslash escapes.
std::string quoted(std::string_view s) {
  // Used by describe for string values in error texts. For example, the text a"b becomes "a\"b",
  // with the quotes included.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// A JSON number literal, classified the way it will be described and converted.
struct Number {
  // Integer literals are parsed exactly here. Everything else is left to strtod later, and
  // `literal` keeps the original spelling for messages.
  enum Type { Unsigned, Signed, Float } type = Float;
  uint64_t u = 0;
  int64_t i = 0;
  std::string_view literal;
};

Number classify(std::string_view lit) {
  Number n;
  n.literal = lit;
  // Only literals with no fraction and no exponent are tried as integers. "-0" parses to i = 0,
  // which is not negative, so it is classified as Unsigned with u = 0. "-5" is classified as
  // Signed.
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    const char* b = lit.data();
    const char* e = b + lit.size();
    if (!lit.empty() && lit[0] == '-') {
      auto r = std::from_chars(b, e, n.i);
      if (r.ec == std::errc() && r.ptr == e) {
        n.type = n.i < 0 ? Number::Signed : Number::Unsigned;
        n.u = n.i < 0 ? 0 : static_cast<uint64_t>(n.i);
        return n;
      }
    } else {
      auto r = std::from_chars(b, e, n.u);
      if (r.ec == std::errc() && r.ptr == e) {
        n.type = Number::Unsigned;
        return n;
      }
    }
  }
  // Both an integer too large for 64 bits, such as 18446744073709551616, and a literal like 1e3
  // end up here.
  n.type = Number::Float;  // fractions, exponents and integers beyond 64 bits
  return n;
}

// Lowercases only `a`, so `b` must already be lowercase.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The usual floating-point syntax: sign, digits, fraction, exponent; or inf, infinity, nan in any
// case. Hexadecimal forms that strtod would also take are refused here.
bool float_syntax(std::string_view s) {
  // Digits are counted across the whole part and the fraction together, so "1." and ".5" pass but
  // "." does not. "1e" fails for want of exponent digits. "0x10" stops the scan at 'x', so it
  // fails the final check on length.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

double to_double(std::string_view s) {
  // The copy supplies the terminating NUL that strtod needs and a string_view lacks. Callers check
  // the syntax first, so the end pointer is not consulted.
  std::string z(s);
  return std::strtod(z.c_str(), nullptr);
}

// An optional '+' is allowed, then a digit must come first, so "-1", " 1" and "" all fail here.
// Overflow or any trailing byte also fails, so "1.0" is left to the float path of the caller.
// "+42" gives 42.
bool decimal_integer(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The RapidJSON handler. Each event goes to the innermost frame on `frames`, and the first
// semantic fault is recorded and stops the parse.
class Machine {
 public:
  Machine(std::string_view src, std::string_view struct_name, rapidjson::MemoryStream& is)
      : src_(src), struct_name_(struct_name), is_(is) {}

  // Innermost open container last. Every slot pointer refers into the message read_json is
  // filling.
  std::vector<Frame> frames;
  bool root_started = false;
  // Text of the first semantic fault, and the number of source bytes read when it was found.
  // read_json formats both into the position suffix.
  std::string error;
  size_t error_pos = 0;
  std::optional<Frame> root;  // prepared by the caller, pushed on the first event

  // --- RapidJSON handler interface ---
  bool Null() { return value(Ev{Ev::Null}); }
  bool Bool(bool b) { return value(Ev{Ev::Bool, b}); }
  // kParseNumbersAsStringsFlag routes every number to RawNumber, and returning false from these
  // handlers would stop the parse.
  bool Int(int) { return false; }  // numbers arrive as raw literals
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return value(Ev{Ev::Number, false, {s, n}}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return value(Ev{Ev::String, false, {s, n}}); }
  // RapidJSON reports a container before it takes the bracket; count the bracket as read.
  bool StartObject() {
    bracket_ = 1;
    bool ok = value(Ev{Ev::StartObject});
    bracket_ = 0;
    return ok;
  }
  bool StartArray() {
    bracket_ = 1;
    bool ok = value(Ev{Ev::StartArray});
    bracket_ = 0;
    return ok;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return key({s, n}); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

 private:
  // Returning false makes RapidJSON stop with kParseErrorTermination, which read_json recognises
  // by the non-empty `error`.
  bool fail(std::string msg) {
    error = std::move(msg);
    error_pos = is_.Tell() + bracket_;
    return false;
  }
  // A -5 literal is described as "integer `-5`", 1.5 as "floating point `1.5`", and "-0" as
  // "integer `0`", because the description follows classify.
  static std::string describe(const Ev& ev) {
    switch (ev.type) {
      case Ev::Null: return "null";
      case Ev::Bool: return fmt::format("boolean `{}`", ev.b ? "true" : "false");
      case Ev::Number: {
        Number n = classify(ev.text);
        if (n.type == Number::Unsigned) return fmt::format("integer `{}`", n.u);
        if (n.type == Number::Signed) return fmt::format("integer `{}`", n.i);
        return fmt::format("floating point `{}`", ev.text);
      }
      case Ev::String: return "string " + quoted(ev.text);
      case Ev::StartObject: return "map";
      case Ev::StartArray: return "sequence";
    }
    return "value";
  }
  // A type error means the JSON kind was wrong. A value error (next) means the kind fit but the
  // content did not.
  bool invalid_type(const Ev& ev, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(ev), expected));
  }
  bool invalid_value(const Ev& ev, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", describe(ev), expected));
  }

  // Returns true so handlers can pass its result straight back to RapidJSON.
  bool push(Frame f) {
    frames.push_back(std::move(f));
    return true;
  }

  bool value(const Ev& ev) {
    if (frames.empty()) {
      // The whole request: an object or array of its message, nothing else.
      if (ev.type == Ev::StartObject || ev.type == Ev::StartArray) {
        // This happens only once: the root frame is never popped, so `frames` is not empty again
        // during the parse, and kParseStopWhenDoneFlag ends the parse after the root value.
        Frame f = std::move(*root);
        f.type = ev.type == Ev::StartObject ? Frame::Object : Frame::Array;
        return push(std::move(f));
      }
      return invalid_type(ev, struct_name_);
    }
    Frame& f = frames.back();
    switch (f.type) {
      // Scalars inside a skipped member are ignored. For {"x":[[1]]}, the Skip frame starts at
      // depth 1 at the outer '[' and reaches 2 at the inner one.
      case Frame::Skip:
        if (ev.type == Ev::StartObject || ev.type == Ev::StartArray) {
          if (++f.depth > kMaxSkipDepth) return fail("recursion limit exceeded");
        }
        return true;
      case Frame::Object: {
        int slot = f.pending;
        // Cleared before use, so each key pairs with exactly one value.
        f.pending = -1;
        if (slot == kSkipValue) {
          if (ev.type == Ev::StartObject || ev.type == Ev::StartArray) {
            Frame s;
            s.type = Frame::Skip;
            s.depth = 1;
            return push(std::move(s));
          }
          return true;
        }
        Slot s = f.slots[static_cast<size_t>(slot)];  // apply may grow `frames`
        return apply(s, ev);
      }
      case Frame::Array: {
        // For example, a third element in the array form of FetchDirRequest, which has two slots,
        // fails here.
        if (f.next >= f.slots.size()) return fail("trailing characters");
        // Array positions never repeat, so no duplicate check is needed.
        Slot s = f.slots[f.next++];
        return apply(s, ev);
      }
      case Frame::Env: {
        if (ev.type != Ev::String) return invalid_type(ev, "a string");
        // Rechecked here so that the owned request never holds text that is not UTF-8.
        if (!detail::valid_utf8(ev.text)) return fail("invalid unicode code point");
        // A key named twice keeps its first place and its last value.
        auto [it, inserted] = f.env_index.emplace(f.key, f.env->size());
        if (inserted) {
          f.env->emplace_back(std::move(f.key), std::string(ev.text));
        } else {
          (*f.env)[it->second].second.assign(ev.text);
        }
        return true;
      }
      case Frame::List:
        // Elements are appended in order and duplicates are kept. A null element is refused, since
        // only strings are accepted.
        if (ev.type != Ev::String) return invalid_type(ev, "a string");
        if (!detail::valid_utf8(ev.text)) return fail("invalid unicode code point");
        f.list->emplace_back(ev.text);
        return true;
    }
    return true;
  }

  // Receives object keys. Array and List frames never get keys, and Skip ignores them.
  bool key(std::string_view name) {
    Frame& f = frames.back();
    switch (f.type) {
      case Frame::Skip: return true;
      case Frame::Env:
        if (!detail::valid_utf8(name)) return fail("invalid unicode code point");
        f.key.assign(name);
        return true;
      case Frame::Object:
        for (size_t i = 0; i < f.slots.size(); ++i) {
          // A linear search over either spelling. "clientId" followed by "client_id" fails as
          // duplicate field `clientId`.
          if (f.slots[i].json == name || f.slots[i].proto == name) {
            if (f.seen & (1u << i)) return fail(fmt::format("duplicate field `{}`", f.slots[i].json));
            f.seen |= 1u << i;
            f.pending = static_cast<int>(i);
            return true;
          }
        }
        // Unknown names are not errors: the value that follows is dropped, or walked by a Skip
        // frame if it is a container.
        f.pending = kSkipValue;
        return true;
      default: return true;
    }
  }

  bool end() {
    Frame& f = frames.back();
    // Only when a Skip frame's count reaches 0 does the close belong to the container that started
    // the skip, which is then popped below.
    if (f.type == Frame::Skip && --f.depth > 0) return true;
    // The root frame stays: the caller's record is filled in place, nothing to hand back.
    if (frames.size() > 1) frames.pop_back();
    return true;
  }

  template <class T>
  static T& at(const Slot& s) {
    return *static_cast<T*>(s.ptr);
  }

  bool apply(const Slot& s, const Ev& ev) {
    // Null leaves the default in place. For Resources, the optional stays empty, and for Env and
    // List no frame is pushed.
    if (ev.type == Ev::Null) {
      // null is the default; the field cannot have been set before (duplicates are refused).
      return true;
    }
    switch (s.kind) {
      case Kind::Text:
        if (ev.type != Ev::String) return invalid_type(ev, "a string or null");
        if (!detail::valid_utf8(ev.text)) return fail("invalid unicode code point");
        at<std::string>(s).assign(ev.text);
        return true;
      case Kind::Bytes: {
        if (ev.type != Ev::String) return invalid_type(ev, "a base64-encoded string, or null");
        auto d = base64_decode(ev.text);
        if (!d) return fail(d.error());
        at<std::string>(s) = std::move(*d);
        return true;
      }
      case Kind::Bool:
        if (ev.type != Ev::Bool) return invalid_type(ev, "a boolean or null");
        at<bool>(s) = ev.b;
        return true;
      case Kind::U32: {
        uint64_t v = 0;
        // A u32 accepts 7, "7", 7.0 and "7.0", but refuses 4294967296 and 7.5 as invalid values.
        if (!unsigned_value(ev, 0xffffffffULL, "a u32 as integer, string, float, or null", "a u32 value", v))
          return false;
        at<uint32_t>(s) = static_cast<uint32_t>(v);
        return true;
      }
      case Kind::U64:
        // Written straight into the field, because unsigned_value only stores on success.
        return unsigned_value(ev, ~0ULL, "a u64 as a quoted decimal string, integer, float, or null",
                              "a u64 value", at<uint64_t>(s));
      case Kind::Double: return double_value(ev, at<double>(s));
      case Kind::ScriptType: {
        int32_t n = 0;
        // Names go through the lookup. Numbers accepted by enum_value pass to from_number without
        // being matched to a known name here.
        if (!enum_value(ev, [](std::string_view t) -> std::optional<int32_t> {
              if (auto v = script_type_from_name(t)) return static_cast<int32_t>(*v);
              return std::nullopt;
            }, n))
          return false;
        at<ScriptTypeValue>(s) = ScriptTypeValue::from_number(n);
        return true;
      }
      case Kind::NetworkMode: {
        int32_t n = 0;
        if (!enum_value(ev, [](std::string_view t) -> std::optional<int32_t> {
              if (auto v = network_mode_from_name(t)) return static_cast<int32_t>(*v);
              return std::nullopt;
            }, n))
          return false;
        at<NetworkModeValue>(s) = NetworkModeValue::from_number(n);
        return true;
      }
      case Kind::Env: {
        // Only the object form is accepted. The pairs then arrive through the Env cases of key and
        // value.
        if (ev.type != Ev::StartObject) return invalid_type(ev, "a map");
        Frame f;
        f.type = Frame::Env;
        f.env = &at<std::vector<std::pair<std::string, std::string>>>(s);
        return push(std::move(f));
      }
      case Kind::List: {
        if (ev.type != Ev::StartArray) return invalid_type(ev, "a sequence");
        Frame f;
        f.type = Frame::List;
        f.list = &at<std::vector<std::string>>(s);
        return push(std::move(f));
      }
      case Kind::Resources: {
        if (ev.type != Ev::StartObject && ev.type != Ev::StartArray) return invalid_type(ev, "struct Resources");
        auto& opt = at<std::optional<Resources>>(s);
        // The optional becomes present even for {} or [], and the duplicate check ensures this
        // happens at most once per message.
        opt.emplace();
        Frame f;
        f.type = ev.type == Ev::StartObject ? Frame::Object : Frame::Array;
        bind(f, *opt);
        return push(std::move(f));
      }
    }
    return true;
  }

  // Integer literals, float literals with an integral value, quoted decimals and quoted floats are
  // all accepted. `negative` is used only for a negative integer literal: -1 gives "invalid value:
  // integer `-1`, expected a u32 value", while "-1" as a string falls to the float path and
  // reports `expected`.
  bool unsigned_value(const Ev& ev, uint64_t max, std::string_view expected, std::string_view negative,
                      uint64_t& out) {
    auto from_double = [&](double d) {
      // 18446744073709551616.0 is 2^64: every double below it fits.
      if (!(d >= 0.0) || d >= 18446744073709551616.0 || d != std::floor(d)) return false;
      uint64_t v = static_cast<uint64_t>(d);
      if (v > max) return false;
      out = v;
      return true;
    };
    if (ev.type == Ev::Number) {
      Number n = classify(ev.text);
      // Reports the bare negative literal with the shorter expectation passed as `negative`.
      if (n.type == Number::Signed) return invalid_value(ev, negative);
      if (n.type == Number::Unsigned) {
        if (n.u > max) return invalid_value(ev, expected);
        out = n.u;
        return true;
      }
      // 1e3 becomes 1000, but 18446744073709551616, which strtod rounds to 2^64, is refused.
      if (!from_double(to_double(ev.text))) return invalid_value(ev, expected);
      return true;
    }
    if (ev.type == Ev::String) {
      uint64_t v = 0;
      if (decimal_integer(ev.text, v)) {
        if (v > max) return invalid_value(ev, expected);
        out = v;
        return true;
      }
      if (float_syntax(ev.text) && from_double(to_double(ev.text))) return true;
      return invalid_value(ev, expected);
    }
    return invalid_type(ev, expected);
  }

  // A literal that strtod overflows, such as 1e400, is refused. In strings, only the exact
  // spellings NaN, Infinity and -Infinity are special-cased. Other strings go through
  // float_syntax, which also admits inf and nan in any case.
  bool double_value(const Ev& ev, double& out) {
    if (ev.type == Ev::Number) {
      double d = to_double(ev.text);
      if (std::isinf(d)) return fail("number out of range");
      out = d;
      return true;
    }
    if (ev.type == Ev::String) {
      if (ev.text == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
      } else if (ev.text == "Infinity") {
        out = std::numeric_limits<double>::infinity();
      } else if (ev.text == "-Infinity") {
        out = -std::numeric_limits<double>::infinity();
      } else if (float_syntax(ev.text)) {
        out = to_double(ev.text);
      } else {
        return invalid_value(ev, "a double, or \"NaN\", \"Infinity\", \"-Infinity\"");
      }
      return true;
    }
    return invalid_type(ev, "a double, \"NaN\", \"Infinity\", \"-Infinity\", or null");
  }

  template <class Lookup>
  bool enum_value(const Ev& ev, Lookup lookup, int32_t& out) {
    if (ev.type == Ev::String) {
      auto v = lookup(ev.text);
      if (!v) return invalid_value(ev, "a known enum variant name");
      out = *v;
      return true;
    }
    if (ev.type == Ev::Number) {
      Number n = classify(ev.text);
      if (n.type == Number::Unsigned) {
        if (n.u > 0x7fffffffULL) return invalid_value(ev, "an integer in i32 range");
        out = static_cast<int32_t>(n.u);
        return true;
      }
      if (n.type == Number::Signed) {
        if (n.i < INT32_MIN) return invalid_value(ev, "an integer in i32 range");
        out = static_cast<int32_t>(n.i);
        return true;
      }
    }
    return invalid_type(ev, "a protobuf enum name string, integer value, or null");
  }

  std::string_view src_;
  std::string_view struct_name_;
  rapidjson::MemoryStream& is_;
  size_t bracket_ = 0;
};

std::string with_position(std::string_view src, const std::string& msg, size_t consumed) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < consumed && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", msg, line, consumed - line_start);
}

// The four whitespace characters JSON allows between tokens.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// RapidJSON's error codes in the words clients of proto3 JSON readers are used to.
std::string syntax_error(std::string_view src, rapidjson::ParseErrorCode code, size_t off) {
  // The wording depends on the byte at the failure offset and on whether input ran out there.
  bool at_end = off >= src.size();
  char c = at_end ? '\0' : src[off];
  auto after_comma = [&] {
    size_t i = off;
    while (i > 0 && is_ws(src[i - 1])) --i;
    return i > 0 && src[i - 1] == ',';
  };
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case kParseErrorValueInvalid:
      if (at_end) return "EOF while parsing a value";
      // When the failure lands on ']' or '}' and the nearest earlier non-whitespace byte is a
      // comma, as in "[1, ]", the message reports a trailing comma rather than a missing value.
      if ((c == ']' || c == '}') && after_comma()) return "trailing comma";
      return "expected value";
    case kParseErrorObjectMissName:
      if (at_end) return "EOF while parsing an object";
      if (c == '}' && after_comma()) return "trailing comma";
      return "key must be a string";
    case kParseErrorObjectMissColon: return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringMissQuotationMark:
    case kParseErrorStringInvalidEncoding:
      if (at_end) return "EOF while parsing a string";
      if (static_cast<unsigned char>(c) < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid unicode code point";
    case kParseErrorStringEscapeInvalid:
    case kParseErrorStringUnicodeEscapeInvalidHex: return at_end ? "EOF while parsing a string" : "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "lone leading surrogate in hex escape";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return at_end ? "EOF while parsing a value" : "invalid number";
    default: return "expected value";
  }
}

template <class M>
Result<M, std::string> read_json(std::string_view src, std::string_view struct_name) {
  M m;
  rapidjson::MemoryStream is(src.data(), src.size());
  Machine machine(src, struct_name, is);
  machine.root.emplace();
  bind(*machine.root, m);
  rapidjson::Reader reader;
  // Iterative parsing avoids recursion on deep nesting. Stopping when done leaves the trailing
  // bytes to the check below. Numbers as strings route every number through RawNumber.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, machine);
  if (r.IsError()) {
    // A termination with a recorded error comes from the handler. Anything else is a syntax error
    // from RapidJSON.
    if (r.Code() == rapidjson::kParseErrorTermination && !machine.error.empty()) {
      return unexpected(with_position(src, machine.error, machine.error_pos));
    }
    size_t off = r.Offset();
    // The offending byte counts as read, so an error at offset 1 in "{x" reports column 2.
    size_t consumed = off < src.size() ? off + 1 : src.size();
    return unexpected(with_position(src, syntax_error(src, r.Code(), off), consumed));
  }
  // Any non-whitespace byte after the root value fails. For "{} x" the 'x' at index 3 reports
  // column 4.
  for (size_t i = is.Tell(); i < src.size(); ++i) {
    if (!is_ws(src[i])) return unexpected(with_position(src, "trailing characters", i + 1));
  }
  return m;
}

template <class M, class Encode>
Result<std::string, std::string> to_proto(std::string_view src, std::string_view name, Encode encode) {
  auto m = read_json<M>(src, name);
  if (!m) return unexpected(std::move(m).error());
  return encode(*m);
}

}  // namespace

Result<ExecuteRequest, std::string> read_execute_request_json(std::string_view json) {
  // The struct name is what the error shows as expected when the top-level value is neither an
  // object nor an array.
  return read_json<ExecuteRequest>(json, "struct ExecuteRequest");
}
Result<HealthRequest, std::string> read_health_request_json(std::string_view json) {
  return read_json<HealthRequest>(json, "struct HealthRequest");
}
Result<FetchFileRequest, std::string> read_fetch_file_request_json(std::string_view json) {
  return read_json<FetchFileRequest>(json, "struct FetchFileRequest");
}
Result<FetchDirRequest, std::string> read_fetch_dir_request_json(std::string_view json) {
  return read_json<FetchDirRequest>(json, "struct FetchDirRequest");
}
Result<PutBytesRequest, std::string> read_put_bytes_request_json(std::string_view json) {
  return read_json<PutBytesRequest>(json, "struct PutBytesRequest");
}
Result<GetBytesRequest, std::string> read_get_bytes_request_json(std::string_view json) {
  return read_json<GetBytesRequest>(json, "struct GetBytesRequest");
}

Result<std::string, std::string> execute_request_json_to_proto(std::string_view json) {
  // The same reader followed by the matching protocol-buffers writer, so a request accepted here
  // always yields bytes.
  return to_proto<ExecuteRequest>(json, "struct ExecuteRequest",
                                   [](const ExecuteRequest& m) { return encode_execute_request(m); });
}
Result<std::string, std::string> health_request_json_to_proto(std::string_view json) {
  return to_proto<HealthRequest>(json, "struct HealthRequest",
                                 [](const HealthRequest& m) { return encode_health_request(m); });
}
Result<std::string, std::string> fetch_file_request_json_to_proto(std::string_view json) {
  return to_proto<FetchFileRequest>(json, "struct FetchFileRequest",
                                    [](const FetchFileRequest& m) { return encode_fetch_file_request(m); });
}
Result<std::string, std::string> fetch_dir_request_json_to_proto(std::string_view json) {
  return to_proto<FetchDirRequest>(json, "struct FetchDirRequest",
                                   [](const FetchDirRequest& m) { return encode_fetch_dir_request(m); });
}
Result<std::string, std::string> put_bytes_request_json_to_proto(std::string_view json) {
  return to_proto<PutBytesRequest>(json, "struct PutBytesRequest",
                                   [](const PutBytesRequest& m) { return encode_put_bytes_request(m); });
}
Result<std::string, std::string> get_bytes_request_json_to_proto(std::string_view json) {
  return to_proto<GetBytesRequest>(json, "struct GetBytesRequest",
                                   [](const GetBytesRequest& m) { return encode_get_bytes_request(m); });
}

}  // namespace sandbox::wire
