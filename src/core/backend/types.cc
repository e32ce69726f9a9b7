/*
 * Implements the shared backend vocabulary: kind names, how BackendError is built and displayed,
 * the argument list of a command, and the CPU-time limit taken from the limits and the timeout.
 */
#include "core/backend/types.h"

#include <fmt/format.h>

#include <limits>

namespace sandbox::core {

std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Bubblewrap: return "bubblewrap";
    case BackendKind::UsernsLite: return "userns-lite";
    case BackendKind::SandboxExec: return "sandbox-exec";
    case BackendKind::None: return "none";
  }
  // An enum value outside the four listed ones is shown as "none".
  return "none";
}

BackendError BackendError::tool_unavailable(std::string what) {
  return BackendError(Kind::ToolUnavailable, std::move(what));
}

BackendError BackendError::setup_failed(std::string stderr_text, int wait_status) {
  BackendError e(Kind::SetupFailed, std::move(stderr_text));
  e.wait_status_ = wait_status;
  return e;
}

BackendError BackendError::invalid_spec(std::string what) {
  return BackendError(Kind::InvalidSpec, std::move(what));
}

// The detail is the error's message; the full Error is kept behind a shared pointer, so copies of
// this BackendError share it.
BackendError BackendError::other(Error err) {
  BackendError e(Kind::Other, err.message());
  e.other_ = std::make_shared<const Error>(std::move(err));
  return e;
}

BackendError BackendError::io(int err) {
  BackendError e(Kind::Io, os_error_text(err));
  e.errno_ = err;
  return e;
}

BackendError BackendError::io_text(std::string text) { return BackendError(Kind::Io, std::move(text)); }

std::string BackendError::text() const {
  switch (kind_) {
    case Kind::ToolUnavailable: return "isolation tool not available: " + detail_;
    case Kind::SetupFailed:
      // Exit code 1 shows as "backend setup failed: exit=ExitStatus(unix_wait_status(256)),
      // stderr=…".
      return fmt::format("backend setup failed: exit={}, stderr={}", exit_status_debug(wait_status_),
                         detail_);
    case Kind::InvalidSpec: return "invalid spec: " + detail_;
    case Kind::Other: return detail_;
    case Kind::Io: return "io: " + detail_;
  }
  return detail_;
}

std::string exit_status_debug(int wait_status) {
  return fmt::format("ExitStatus(unix_wait_status({}))", wait_status);
}

std::vector<std::string_view> command_argv(const ExecCommand& command) {
  struct Visitor {
    std::vector<std::string_view> operator()(const ExecCommand::Interpreter& c) const {
      return {c.interpreter, "-c", c.script};
    }
    std::vector<std::string_view> operator()(const ExecCommand::Shell& c) const {
      return {"sh", "-c", c.script};
    }
    std::vector<std::string_view> operator()(const ExecCommand::Argv& c) const {
      return {c.args.begin(), c.args.end()};
    }
  };
  // An empty Argv list gives an empty vector; spawn refuses that as an invalid spec.
  return std::visit(Visitor{}, command.value);
}

// E.g. 500 milli-CPU and a 10 s timeout give 500 × 10 / 1000 = 5 s; 1 milli-CPU and 1 s give 0,
// which is raised to 1. The timeout's nanoseconds are ignored.
uint64_t cpu_time_limit(const ResourceLimits& limits, const Timeout& timeout) {
  if (limits.cpu_milli == 0 || timeout.secs == 0) return 0;
  const uint64_t milli = limits.cpu_milli;
  uint64_t product = 0;
  // On overflow the product saturates at the largest uint64_t, so the limit becomes huge rather
  // than small.
  if (__builtin_mul_overflow(milli, timeout.secs, &product)) {
    product = std::numeric_limits<uint64_t>::max();
  }
  const uint64_t secs = product / 1000;
  return secs == 0 ? 1 : secs;
}

}  // namespace sandbox::core
