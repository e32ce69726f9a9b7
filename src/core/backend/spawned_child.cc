/*
 * Owns one started child process together with its output pipes and temporary directory. wait and
 * try_wait watch for the exit without reaping, and keep the raw wait status in an atomic so that
 * any thread can read it later. Only the destructor, through kill_and_reap, actually reaps the
 * child. Before that it kills the process group if the child is still running.
 */
#include "core/backend/spawned_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace sandbox::core {
namespace {

// Rebuilds the waitpid status word from waitid data: exit code 3 gives 768 (3 << 8), kill by
// signal 9 gives 9, and a core dump also sets 0x80. Any other code gives -1.
int status_from_siginfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return -1;
  }
}

}  // namespace

SpawnedChild::SpawnedChild(pid_t pid, UniqueFd stdout_pipe, UniqueFd stderr_pipe,
                           std::optional<TempDir> temp_dir, BackendKind kind)
    : pid_(pid),
      stdout_(std::move(stdout_pipe)),
      stderr_(std::move(stderr_pipe)),
      temp_dir_(std::move(temp_dir)),
      kind_(kind) {}

// The source's pid becomes -1 so its destructor's kill_and_reap returns at once and leaves the
// child to the new owner.
SpawnedChild::SpawnedChild(SpawnedChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      temp_dir_(std::move(o.temp_dir_)),
      temp_files_(std::move(o.temp_files_)),
      kind_(o.kind_),
      status_(o.status_.load()) {
  // Disengages the moved-from optional so the source no longer appears to hold a directory.
  o.temp_dir_.reset();
}

SpawnedChild::~SpawnedChild() {
  // The child is killed and reaped before the pipes close and the directory goes.
  kill_and_reap();
  stdout_.reset();
  stderr_.reset();
  temp_dir_.reset();  // after the child is gone, so nothing writes into it any more
  temp_files_.clear();
}

Result<int, int> SpawnedChild::wait() {
  if (int s = status_.load(); s >= 0) return s;
  while (true) {
    siginfo_t info{};
    // WNOWAIT only observes the exit, so the process stays a zombie and its pid cannot be reused
    // while this record exists.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
      int s = status_from_siginfo(info);
      if (s >= 0) {
        status_.store(s);
        return s;
      }
      // A result that is not an exit, kill or dump is not final, so the wait starts again.
      continue;
    }
    if (errno == EINTR) continue;
    return unexpected(errno);
  }
}

std::optional<int> SpawnedChild::try_wait() {
  if (int s = status_.load(); s >= 0) return s;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) return std::nullopt;
  // With WNOHANG, waitid reports success with si_pid zero while the child is still running.
  if (info.si_pid == 0) return std::nullopt;
  int s = status_from_siginfo(info);
  if (s < 0) return std::nullopt;
  status_.store(s);
  return s;
}

void SpawnedChild::kill_process_group(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

void SpawnedChild::kill_and_reap() {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != 0) return;  // reaped now, or the check failed: nothing more
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace sandbox::core
