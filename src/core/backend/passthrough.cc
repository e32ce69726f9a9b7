/*
 * Runs a command with no isolation. spawn builds a CommandLine from the spec's environment (plus a
 * default PATH) and working directory, then starts it through start_process. In the child,
 * passthrough_hook gives the process its own group and sets the spec's resource limits. The hook
 * data lives on spawn's stack, which holds because start_process returns only after the child has
 * exec'd or exited.
 */
#include "core/backend/passthrough.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/backend/process.h"
#include "core/backend/rlimits.h"
#include "log/log.h"

namespace sandbox::core {
namespace {

// exchange lets exactly one thread, the first, see false and log.
std::atomic<bool> g_warned{false};

struct HookData {
  uint64_t memory_bytes;
  uint64_t file_size_bytes;
  uint64_t cpu_seconds;
};

// Runs in the child before exec. A non-zero return ends the child, and start_process fails with
// that error number.
int passthrough_hook(const void* ctx) {
  const auto& d = *static_cast<const HookData*>(ctx);
  // setpgid(0, 0) makes the child the leader of a new group whose id is its pid.
  if (::setpgid(0, 0) != 0) return errno;
  // A zero limit means none is set.
  if (d.memory_bytes != 0) {
    if (int err = set_rlimit(RLIMIT_AS, d.memory_bytes)) return err;
  }
  if (d.file_size_bytes != 0) {
    if (int err = set_rlimit(RLIMIT_FSIZE, d.file_size_bytes)) return err;
  }
  if (d.cpu_seconds != 0) {
    if (int err = set_rlimit(RLIMIT_CPU, d.cpu_seconds)) return err;
  }
  return 0;
}

}  // namespace

Result<SpawnedChild, BackendError> PassthroughBackend::spawn(const ExecSpec& spec) const {
  if (!g_warned.exchange(true)) {
    SANDBOX_LOG(log::Level::Warn, "sandbox_core::backend::none",
                "backend=none: running without isolation. Do NOT use for untrusted code.");
  }
  const auto argv = command_argv(spec.command);
  if (argv.empty()) return unexpected(BackendError::invalid_spec("argv is empty"));

  std::vector<std::pair<std::string_view, std::string_view>> env(spec.env.begin(), spec.env.end());
  // CommandLine::make searches this PATH for a bare program name.
  if (!spec.env.contains("PATH")) env.emplace_back("PATH", DEFAULT_PATH);
  const std::string_view cwd = spec.host_work_dir ? *spec.host_work_dir : spec.working_dir;

  auto cmd = CommandLine::make(argv.front(), argv, env, cwd);
  if (!cmd) return unexpected(std::move(cmd).error());

  // Ephemeral storage becomes the file-size limit.
  const HookData data{spec.limits.memory_bytes, spec.limits.ephemeral_storage_bytes,
                      cpu_time_limit(spec.limits, spec.timeout)};
  auto started = start_process(*cmd, spec.capture_stdout ? Stdio::Pipe : Stdio::Null,
                               spec.capture_stderr ? Stdio::Pipe : Stdio::Null,
                               ChildHook{passthrough_hook, &data});
  if (!started) return unexpected(std::move(started).error());
  return SpawnedChild(started->pid, std::move(started->stdout_pipe), std::move(started->stderr_pipe),
                      std::nullopt, BackendKind::None);
}

}  // namespace sandbox::core
