#pragma once
// Starting a child process from a threaded server: everything is prepared in the parent, the child
// runs only direct system calls between clone and exec.
//
// In the child, in order: signal dispositions back to default (SIGPIPE included) and an empty
// signal mask, the standard streams, every descriptor >= 3 marked close-on-exec, the working
// directory, the backend's hook, exec. A failing step's error number comes back through a
// close-on-exec pipe and start_process fails with Io carrying it.
//
// All clones are made by one long-lived thread. The kernel ties a parent-death signal
// (PR_SET_PDEATHSIG, which the userns-lite hook asks for) to the thread that made the child, so a
// child cloned by a blocking-pool thread would be killed when that thread retires.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend/fd.h"
#include "core/backend/types.h"
#include "util/result.h"

namespace sandbox::core {

// Runs in the child after the streams and working directory are in place. Returns 0 to go on to
// exec, or an error number that ends the child. Must not allocate, lock or log.
struct ChildHook {
  int (*fn)(const void* ctx) = nullptr;
  const void* ctx = nullptr;
};

// Program, arguments, environment and working directory as C strings, checked for NUL bytes.
class CommandLine {
 public:
  // `args` holds argv[0] first. A program without "/" is searched along the PATH of `env`
  // (glibc's "/bin:/usr/bin" when `env` has none), as execvp would, but with every candidate
  // path built here. Fails with Io "nul byte found in provided data" when any text holds a NUL.
  static Result<CommandLine, BackendError> make(
      std::string_view program, const std::vector<std::string_view>& args,
      const std::vector<std::pair<std::string_view, std::string_view>>& env,
      std::optional<std::string_view> cwd);

  CommandLine(CommandLine&&) = default;
  CommandLine& operator=(CommandLine&&) = default;

  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::string>& env() const { return env_; }
  const std::vector<std::string>& candidates() const { return candidates_; }
  const std::optional<std::string>& cwd() const { return cwd_; }

  // Null-terminated arrays pointing into the strings above (valid while this object lives).
  char* const* argv_ptrs() const { return const_cast<char* const*>(argv_ptrs_.data()); }
  char* const* envp_ptrs() const { return const_cast<char* const*>(envp_ptrs_.data()); }
  const std::vector<const char*>& candidate_ptrs() const { return candidate_ptrs_; }

 private:
  CommandLine() = default;
  void link();

  std::vector<std::string> args_;
  std::vector<std::string> env_;  // "NAME=VALUE"
  std::vector<std::string> candidates_;
  std::optional<std::string> cwd_;
  std::vector<const char*> argv_ptrs_;
  std::vector<const char*> envp_ptrs_;
  std::vector<const char*> candidate_ptrs_;
};

enum class Stdio : uint8_t { Null, Pipe };

struct StartedProcess {
  pid_t pid = -1;
  UniqueFd stdout_pipe;  // read end, when asked for
  UniqueFd stderr_pipe;
};

// Starts the command. Standard input is /dev/null; standard output and error as asked. On failure
// nothing is left running: a child that failed before exec has been reaped.
Result<StartedProcess, BackendError> start_process(const CommandLine& cmd, Stdio out, Stdio err,
                                                   ChildHook hook);

// Every "NAME=VALUE" of the server's own environment, split (for running a helper tool with it).
std::vector<std::pair<std::string, std::string>> server_environment();

}  // namespace sandbox::core
