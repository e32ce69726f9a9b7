#pragma once
// SpawnedChild: one started command, owned by whoever runs the execution.
//
// Releasing it while the child has not exited kills the child's whole process group and reaps
// it (kill_and_reap), then closes the pipes and removes the temporary directory. A child that
// has exited gets no signal.
//
// The child is not reaped by wait(): its exit is observed without reaping, so the process id and
// group id stay reserved until release and kill_process_group() can never reach a process that
// merely reused the number.

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <vector>

#include "core/backend/fd.h"
#include "core/backend/temp_dir.h"
#include "core/backend/types.h"
#include "util/result.h"

namespace sandbox::core {

class SpawnedChild {
 public:
  SpawnedChild(pid_t pid, UniqueFd stdout_pipe, UniqueFd stderr_pipe, std::optional<TempDir> temp_dir,
               BackendKind kind);
  SpawnedChild(SpawnedChild&& o) noexcept;
  SpawnedChild& operator=(SpawnedChild&&) = delete;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  ~SpawnedChild();

  pid_t pid() const { return pid_; }
  BackendKind kind() const { return kind_; }

  // The read ends of the output pipes; present exactly when capture was asked for. take_*
  // hands the descriptor over (the pumps own it then); a second take gives an invalid fd.
  bool has_stdout() const { return stdout_.valid(); }
  bool has_stderr() const { return stderr_.valid(); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The directory made for this child (bubblewrap without a host work directory), or null.
  const TempDir* temp_dir() const { return temp_dir_ ? &*temp_dir_ : nullptr; }

  // Blocks until the child exits and gives its raw wait status (as waitpid would). Safe to call
  // from any thread, also more than once; fails only with an error number from waitid.
  Result<int, int> wait();
  // The raw wait status if the child has exited, without blocking.
  std::optional<int> try_wait();

  // Sends `sig` to the child's process group (its id is the child's pid). Safe from any thread
  // until the record is released; the result is ignored.
  void kill_process_group(int sig = 9) const;

 private:
  void kill_and_reap();

  pid_t pid_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<TempDir> temp_dir_;
  std::vector<TempDir> temp_files_;  // always empty here; released last
  BackendKind kind_;
  std::atomic<int> status_{-1};  // raw wait status once observed
};

}  // namespace sandbox::core
