/*
 * Turns the process arguments and SANDBOX_* variables into an Args value, or into the text, stream
 * and status to exit with. A fixed table of eleven option rows drives everything. parse_args reads
 * each row's variable once and checks every argument for UTF-8. It then walks the command line
 * left to right, recording texts by table index and stopping at help, version or the first error.
 * A second pass picks command line, then variable, then default for each row and runs the chosen
 * text through its kind's parser; parse_process_args wires in getenv, prints any exit text and
 * ends the process.
 */
#include "server/options.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/utf8.h"

namespace sandbox::server {
namespace {

// Selects which parser and which Args field a chosen text goes through in the second pass; Flag is
// the only kind whose option takes no value on the command line.
enum class Kind { Addr, U64, U32, Text, Flag };

// One table row: id picks the Args field in parse_args, long_name is matched exactly against the
// text after "--" and before any "=", and a null value_name makes shown() print no placeholder.
struct OptionDef {
  const char* id;          // field name
  const char* long_name;   // after "--"
  const char* env;         // SANDBOX_*
  const char* value_name;  // nullptr for the flag
  Kind kind;
  const char* default_text;  // nullptr: no default
  const char* help;          // nullptr: none
};

// Typed defaults; their decimal texts below are what the table gives to the same parsers as
// command-line values, so a default is parsed, not assigned.
constexpr uint64_t kDefaultMaxRuntimeS = 300;
constexpr uint64_t kDefaultMemCeilingMb = 1024;
constexpr uint32_t kDefaultCpuCeilingMilli = 4000;
constexpr uint64_t kDefaultFsizeCeilingMb = 256;
constexpr bool kDefaultForceNoNetwork = false;
constexpr uint64_t kDefaultMaxPutBytesMb = 64;
constexpr uint64_t kDefaultMaxGetBytesMb = 64;

// Default texts, written from the typed constants above.
const std::string kMaxRuntimeDefault = std::to_string(kDefaultMaxRuntimeS);
const std::string kMemDefault = std::to_string(kDefaultMemCeilingMb);
const std::string kCpuDefault = std::to_string(kDefaultCpuCeilingMilli);
const std::string kFsizeDefault = std::to_string(kDefaultFsizeCeilingMb);
// Yields "false" while kDefaultForceNoNetwork is false, one of the two texts the Flag case
// accepts.
const std::string kForceDefault = kDefaultForceNoNetwork ? "true" : "false";
const std::string kPutDefault = std::to_string(kDefaultMaxPutBytesMb);
const std::string kGetDefault = std::to_string(kDefaultMaxGetBytesMb);

// Built on first call. Row order fixes the index k shared by env_values, given and Values::text in
// parse_args, and all four arrays are sized 11, so adding a row means changing every size. The
// c_str pointers point into the namespace-scope const strings above, which outlive the table.
const std::array<OptionDef, 11>& options() {
  static const std::array<OptionDef, 11> defs = {{
      {"addr", "addr", "SANDBOX_ADDR", "ADDR", Kind::Addr, "0.0.0.0:50051", nullptr},
      {"max_runtime_s", "max-runtime-s", "SANDBOX_MAX_RUNTIME_S", "MAX_RUNTIME_S", Kind::U64,
       kMaxRuntimeDefault.c_str(), nullptr},
      {"mem_ceiling_mb", "mem-ceiling-mb", "SANDBOX_MEM_CEILING_MB", "MEM_CEILING_MB", Kind::U64,
       kMemDefault.c_str(), nullptr},
      {"cpu_ceiling_milli", "cpu-ceiling-milli", "SANDBOX_CPU_CEILING_MILLI", "CPU_CEILING_MILLI",
       Kind::U32, kCpuDefault.c_str(), nullptr},
      {"fsize_ceiling_mb", "fsize-ceiling-mb", "SANDBOX_FSIZE_CEILING_MB", "FSIZE_CEILING_MB", Kind::U64,
       kFsizeDefault.c_str(), nullptr},
      {"python", "python", "SANDBOX_PYTHON", "PYTHON", Kind::Text, "python3", nullptr},
      {"work_dir", "work-dir", "SANDBOX_WORK_DIR", "WORK_DIR", Kind::Text, "/work", nullptr},
      {"force_no_network", "force-no-network", "SANDBOX_FORCE_NO_NETWORK", nullptr, Kind::Flag,
       kForceDefault.c_str(), nullptr},
      {"fetch_root", "fetch-root", "SANDBOX_FETCH_ROOT", "FETCH_ROOT", Kind::Text, nullptr, nullptr},
      {"max_put_bytes_mb", "max-put-bytes-mb", "SANDBOX_MAX_PUT_BYTES_MB", "MAX_PUT_BYTES_MB", Kind::U64,
       kPutDefault.c_str(), "Per-call cap on `PutBytes` payload size (MB). 0 = no cap"},
      {"max_get_bytes_mb", "max-get-bytes-mb", "SANDBOX_MAX_GET_BYTES_MB", "MAX_GET_BYTES_MB", Kind::U64,
       kGetDefault.c_str(),
       "Per-call cap on `GetBytes` response size (MB). 0 = no cap. The client's `max_bytes` is clamped to "
       "this"},
  }};
  return defs;
}

// "--addr <ADDR>" or "--force-no-network".
std::string shown(const OptionDef& o) {
  if (o.value_name == nullptr) return fmt::format("--{}", o.long_name);
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

std::string program_name(const std::vector<std::string>& argv) {
  // An empty argv gets a fixed name; otherwise the text after the last slash is kept, so
  // "/usr/bin/sandbox-server" gives "sandbox-server" and a text with no slash is returned whole.
  if (argv.empty()) return "sandbox-server";
  const std::string& p = argv[0];
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Always targets stderr with status 2; parse_args passes with_usage false for errors about a
// recognised option's value, leaving out the usage line.
ParseExit usage_error(const std::string& message, const std::string& prog, bool with_usage) {
  std::string text = fmt::format("error: {}\n\n", message);
  if (with_usage) text += fmt::format("Usage: {} [OPTIONS]\n\n", prog);
  text += "For more information, try '--help'.\n";
  return {text, true, 2};
}

// Rust-style unsigned parse: optional "+", then decimal digits.
bool parse_u64(std::string_view s, uint64_t& out, std::string& reason) {
  // An empty text and a lone "+" fail with different reasons; a leading "-" is never accepted, so
  // "-1" is an invalid digit rather than a negative number.
  if (s.empty()) {
    reason = "cannot parse integer from empty string";
    return false;
  }
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    reason = "invalid digit found in string";
    return false;
  }
  // Digits are taken in order and the first problem met decides, so an overflowing run of digits
  // is too large even when a bad character follows it.
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return false;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying that v*10+d still fits: with v = 1844674407370955161, d = 5 passes
    // and gives UINT64_MAX, while d = 6 fails because (UINT64_MAX-6)/10 is 1844674407370955160.
    if (v > (UINT64_MAX - d) / 10) {
      reason = "number too large to fit in target type";
      return false;
    }
    v = v * 10 + d;
  }
  // out is written only on success, so a failed parse leaves the caller's variable as it was.
  out = v;
  return true;
}

// Command-line results only, indexed like the table; flag_from_cli records that --force-no-network
// appeared, which the second pass lets win over any variable text.
struct Values {
  std::array<std::optional<std::string>, 11> text;  // the chosen text per option
  bool flag_from_cli = false;
};

}  // namespace

// Any family other than AF_INET is read as IPv6; a non-zero scope id is printed after "%" inside
// the brackets, as in [fe80::1%2]:80, a form parse_socket_address accepts.
std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  if (a->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", buf, a->sin6_scope_id, ntohs(a->sin6_port));
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // At most five digits keeps v within uint32_t before the range check; signs are refused, so
  // "65536" and "+80" fail while "0" is accepted.
  auto parse_port = [](std::string_view p, uint16_t& port) {
    if (p.empty() || p.size() > 5) return false;
    uint32_t v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
  };
  // storage is zero-initialised, so fields not set below, such as the IPv6 flow info, stay zero.
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // Requires "]:" right after the bracketed host, so "[::1]" and "[::1]80" are refused; an empty
    // port after the colon fails later in parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    uint32_t scope = 0;
    if (size_t pct = host.find('%'); pct != std::string::npos) {
      uint64_t s = 0;
      std::string reason;
      // parse_u64 tolerates a leading "+", so it is refused here separately; for "fe80::1%2" the
      // scope is 2 and the host is cut back to "fe80::1" before inet_pton.
      if (!parse_u64(host.substr(pct + 1), s, reason) || s > UINT32_MAX || host[pct + 1] == '+') return std::nullopt;
      scope = static_cast<uint32_t>(s);
      host.resize(pct);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    uint16_t port = 0;
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    if (!parse_port(text.substr(close + 2), port)) return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_scope_id = scope;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  // The last colon splits host and port; an unbracketed IPv6 text such as "::1:80" lands here and
  // fails inet_pton, as does a name like "localhost:80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  uint16_t port = 0;
  // inet_pton accepts only the four-part dotted-decimal form without leading zeros.
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  if (!parse_port(text.substr(colon + 1), port)) return std::nullopt;
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  out.length = sizeof(sockaddr_in);
  return out;
}

ParseOutcome parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
  const auto& defs = options();
  const std::string prog = program_name(argv);
  // Variables are read once, when the options are defined.
  std::array<std::optional<std::string>, 11> env_values;
  // Looked up before the command line is read, so the help text can show every variable's current
  // value.
  for (size_t i = 0; i < defs.size(); ++i) env_values[i] = env(defs[i].env);

  for (const std::string& a : argv) {
    // argv[0] is checked too, and before any option is handled, so even --help fails when any
    // argument is not UTF-8.
    if (!is_valid_utf8(a)) return {std::nullopt, usage_error("invalid UTF-8 was detected in one or more arguments", prog, true)};
  }

  Values values;
  std::array<bool, 11> given{};
  bool only_positionals = false;
  // The first decisive argument ends parsing: "--help --bogus" prints help, while "--bogus --help"
  // is a usage error.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Rejects the empty argument, a lone "-", any text not starting with "-", and everything after
    // "--", since no positional arguments exist.
    if (only_positionals || a.size() < 2 || a[0] != '-') {
      return {std::nullopt, usage_error(fmt::format("unexpected argument '{}' found", a), prog, true)};
    }
    if (a == "--") {
      only_positionals = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      std::string out = "ConnectRPC sandbox server (orvane-sandbox).\n\n";
      out += fmt::format("Usage: {} [OPTIONS]\n\nOptions:\n", prog);
      // Each option shows its variable with its current text, empty when unset, and a default only
      // when it takes a value and has one, so the flag and fetch_root show none.
      for (size_t k = 0; k < defs.size(); ++k) {
        const OptionDef& o = defs[k];
        out += fmt::format("      {}\n", shown(o));
        if (o.help != nullptr) out += fmt::format("          {}\n", o.help);
        out += fmt::format("          [env: {}={}]\n", o.env, env_values[k].value_or(""));
        if (o.value_name != nullptr && o.default_text != nullptr)
          out += fmt::format("          [default: {}]\n", o.default_text);
      }
      out += "  -h, --help\n          Print help\n  -V, --version\n          Print version\n";
      return {std::nullopt, ParseExit{out, false, 0}};
    }
    if (a == "-V" || a == "--version") {
      return {std::nullopt, ParseExit{fmt::format("sandbox-server {}\n", kServerVersion), false, 0}};
    }
    // Only -h and -V exist as short forms; any other single-dash text such as "-x" ends here.
    if (a[1] != '-') {
      return {std::nullopt, usage_error(fmt::format("unexpected argument '{}' found", a), prog, true)};
    }
    std::string name = a.substr(2);
    std::optional<std::string> joined;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      joined = name.substr(eq + 1);
      name.resize(eq);
    }
    size_t k = 0;
    while (k < defs.size() && name != defs[k].long_name) ++k;
    if (k == defs.size()) {
      return {std::nullopt, usage_error(fmt::format("unexpected argument '{}' found", a), prog, true)};
    }
    const OptionDef& o = defs[k];
    // Repeats are refused whatever their form, so "--addr A --addr=B" fails on the second.
    if (given[k]) {
      return {std::nullopt,
              usage_error(fmt::format("the argument '{}' cannot be used multiple times", shown(o)), prog, true)};
    }
    given[k] = true;
    if (o.kind == Kind::Flag) {
      if (joined) {
        return {std::nullopt,
                usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *joined, shown(o)),
                            prog, false)};
      }
      values.text[k] = "true";
      values.flag_from_cli = true;
      continue;
    }
    if (joined) {
      values.text[k] = *joined;
    } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
      values.text[k] = argv[++i];
    } else {
      return {std::nullopt,
              usage_error(fmt::format("a value is required for '{}' but none was supplied", shown(o)), prog, false)};
    }
  }

  // Second pass, in table order; an Args field keeps its initial value only when its row has no
  // text from any source.
  Args args;
  for (size_t k = 0; k < defs.size(); ++k) {
    const OptionDef& o = defs[k];
    std::optional<std::string> text = values.text[k];
    bool from_env = false;
    if (!text && env_values[k]) {
      text = env_values[k];
      from_env = true;
    }
    if (!text && o.default_text != nullptr) text = std::string(o.default_text);
    if (!text) continue;  // fetch_root stays absent
    // Only variable texts need this check here; command-line texts were checked above and every
    // default is ASCII.
    if (from_env && !is_valid_utf8(*text)) {
      return {std::nullopt, usage_error("invalid UTF-8 was detected in one or more arguments", prog, true)};
    }
    auto invalid = [&](const std::string& reason) {
      return ParseOutcome{std::nullopt,
                          usage_error(fmt::format("invalid value '{}' for '{}': {}", *text, shown(o), reason), prog, false)};
    };
    std::string reason;
    switch (o.kind) {
      case Kind::Addr: {
        auto addr = parse_socket_address(*text);
        if (!addr) return invalid("invalid socket address syntax");
        args.addr = *addr;
        break;
      }
      case Kind::U64: {
        uint64_t v = 0;
        if (!parse_u64(*text, v, reason)) return invalid(reason);
        // The final else receives every U64 row not named before it, which in this table is only
        // max_get_bytes_mb, so a new U64 option needs its own branch ahead of it.
        if (std::strcmp(o.id, "max_runtime_s") == 0) args.max_runtime_s = v;
        else if (std::strcmp(o.id, "mem_ceiling_mb") == 0) args.mem_ceiling_mb = v;
        else if (std::strcmp(o.id, "fsize_ceiling_mb") == 0) args.fsize_ceiling_mb = v;
        else if (std::strcmp(o.id, "max_put_bytes_mb") == 0) args.max_put_bytes_mb = v;
        else args.max_get_bytes_mb = v;
        break;
      }
      case Kind::U32: {
        uint64_t v = 0;
        if (!parse_u64(*text, v, reason)) return invalid(reason);
        // Parsed as u64 first so that an out-of-range value gets its own message: 4294967296
        // reports that it is not in 0..=4294967295.
        if (v > UINT32_MAX) return invalid(fmt::format("{} is not in 0..=4294967295", v));
        args.cpu_ceiling_milli = static_cast<uint32_t>(v);
        break;
      }
      case Kind::Text:
        if (std::strcmp(o.id, "python") == 0) args.python = *text;
        else if (std::strcmp(o.id, "work_dir") == 0) args.work_dir = *text;
        else args.fetch_root = *text;
        break;
      case Kind::Flag:
        // From the command line the flag is simply true; from a variable or the default only the
        // exact texts "true" and "false" count, so "1" or "TRUE" is refused and an empty variable
        // reports a missing value.
        if (values.flag_from_cli) {
          args.force_no_network = true;
        } else if (*text == "true" || *text == "false") {
          args.force_no_network = *text == "true";
        } else if (text->empty()) {
          return {std::nullopt,
                  usage_error(fmt::format("a value is required for '{}' but none was supplied", shown(o)), prog, false)};
        } else {
          return {std::nullopt,
                  usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: true, false]", *text, shown(o)),
                              prog, false)};
        }
        break;
    }
  }
  return {args, std::nullopt};
}

Args parse_process_args(int argc, char** argv) {
  std::vector<std::string> list(argv, argv + argc);
  ParseOutcome outcome = parse_args(list, [](const std::string& name) -> std::optional<std::string> {
    // A variable set to the empty string still counts as set and yields the empty text rather than
    // the default.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (outcome.args) return std::move(*outcome.args);
  const ParseExit& e = *outcome.exit;
  std::FILE* out = e.to_stderr ? stderr : stdout;
  std::fwrite(e.text.data(), 1, e.text.size(), out);
  std::fflush(out);
  // _Exit runs no atexit handlers and flushes no stdio buffers, which is why the text is written
  // and flushed first.
  std::_Exit(e.status);
}

}  // namespace sandbox::server
