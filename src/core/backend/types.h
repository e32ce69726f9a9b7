#pragma once
// The vocabulary every isolation backend shares: kinds, the backend error, the execution spec and
// the resource limits.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace sandbox::proxy {
struct AllowList;
}

namespace sandbox::core {

enum class BackendKind : uint8_t { Bubblewrap = 0, UsernsLite = 1, SandboxExec = 2, None = 3 };

// "bubblewrap", "userns-lite", "sandbox-exec" or "none": the name logs, SessionInfo and Health show.
std::string_view backend_kind_name(BackendKind kind);
// The same, found by argument-dependent lookup: name(kind).
inline std::string_view name(BackendKind kind) { return backend_kind_name(kind); }

// The search path the backends give a command whose environment has none.
inline constexpr std::string_view DEFAULT_PATH =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The error of the backend operations; text() gives the fixed display form.
class BackendError {
 public:
  enum class Kind : uint8_t { ToolUnavailable, SetupFailed, InvalidSpec, Other, Io };

  static BackendError tool_unavailable(std::string what);
  static BackendError setup_failed(std::string stderr_text, int wait_status);
  static BackendError invalid_spec(std::string what);
  static BackendError other(Error err);
  // An operating-system error number: "io: <description> (os error N)".
  static BackendError io(int err);
  // An I/O error with a text of its own (for example the NUL-byte refusal).
  static BackendError io_text(std::string text);

  Kind kind() const { return kind_; }
  // The os error number of an Io error made from one, else 0.
  int os_errno() const { return errno_; }
  // The payload text (without the variant's prefix).
  const std::string& detail() const { return detail_; }
  int wait_status() const { return wait_status_; }
  std::string text() const;

 private:
  BackendError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  int errno_ = 0;
  int wait_status_ = 0;
  std::shared_ptr<const Error> other_;
};

// "ExitStatus(unix_wait_status(N))", the debug form of a raw wait status.
std::string exit_status_debug(int wait_status);

// The I/O error text for a string that holds a NUL byte.
inline constexpr std::string_view NUL_BYTE_TEXT = "nul byte found in provided data";

// What to run.
struct ExecCommand {
  struct Interpreter {
    std::string interpreter;
    std::string script;
  };
  struct Shell {
    std::string script;
  };
  struct Argv {
    std::vector<std::string> args;
  };
  std::variant<Interpreter, Shell, Argv> value;
};

// The argument list of a command: interpreter, "-c", script / "sh", "-c", script / the list.
// The views borrow from the command.
std::vector<std::string_view> command_argv(const ExecCommand& command);

// Network access. The backends only ask whether it is blocked; an allow-list keeps the host
// network and is enforced by the proxy that the environment points at.
class NetworkPolicy {
 public:
  enum class Kind : uint8_t { Blocked, Open, AllowList };

  static NetworkPolicy blocked() { return NetworkPolicy(Kind::Blocked, nullptr); }
  static NetworkPolicy open() { return NetworkPolicy(Kind::Open, nullptr); }
  static NetworkPolicy allow_list(std::shared_ptr<const proxy::AllowList> list) {
    return NetworkPolicy(Kind::AllowList, std::move(list));
  }

  Kind kind() const { return kind_; }
  bool is_blocked() const { return kind_ == Kind::Blocked; }
  // The parsed list; null unless kind() is AllowList.
  const std::shared_ptr<const proxy::AllowList>& list() const { return list_; }

 private:
  NetworkPolicy(Kind k, std::shared_ptr<const proxy::AllowList> l) : kind_(k), list_(std::move(l)) {}
  Kind kind_;
  std::shared_ptr<const proxy::AllowList> list_;
};

// Resource limits (also the server's ceilings). 0 means no limit for the first three.
struct ResourceLimits {
  uint64_t memory_bytes = 0;             // RLIMIT_AS
  uint64_t ephemeral_storage_bytes = 0;  // RLIMIT_FSIZE
  uint32_t cpu_milli = 0;                // with the timeout: RLIMIT_CPU
  uint32_t gpu = 0;                      // non-zero exposes the GPU device nodes

  bool operator==(const ResourceLimits&) const = default;
};

struct Timeout {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1'000'000'000
};

// cpu_milli x whole seconds / 1000, at least 1; 0 when either is 0. Saturates instead of wrapping.
uint64_t cpu_time_limit(const ResourceLimits& limits, const Timeout& timeout);

// Paths are byte strings and need not be UTF-8.
struct ExecSpec {
  std::string working_dir;
  std::vector<std::string> extra_read_only_paths;
  std::vector<std::string> extra_read_write_paths;
  std::optional<std::string> host_work_dir;
  ExecCommand command;
  NetworkPolicy network = NetworkPolicy::blocked();
  Timeout timeout;
  std::map<std::string, std::string> env;  // the whole environment; nothing is inherited
  ResourceLimits limits;
  bool capture_stdout = false;
  bool capture_stderr = false;
};

}  // namespace sandbox::core
