/*
 * Builds the bwrap command line for an ExecSpec, starts it, and checks whether bwrap works on this
 * host. spawn picks the host directory: the spec's own, or a fresh TempDir that the returned
 * SpawnedChild then owns. It turns the spec into arguments with bwrap_arguments and the cached
 * system_ro_bind_paths, then hands them to start_process with bwrap_hook, which puts the child in
 * its own process group and applies resource limits. probe runs a minimal bwrap with both output
 * pipes, and collect drains and reaps it so its stderr can go into the error text.
 */
#include "core/backend/bubblewrap.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/backend/process.h"
#include "core/backend/rlimits.h"
#include "core/backend/temp_dir.h"
#include "core/backend/text.h"
#include "core/proxy/text.h"
#include "util/utf8.h"

namespace sandbox::core {
namespace {

// stat follows symlinks, so a dangling link, or a path that cannot be stat'ed for any reason,
// counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool exists(std::string_view path) { return exists(std::string(path)); }

// Filled by spawn on its stack and handed to the hook by pointer.
struct HookData {
  uint64_t memory_bytes;
  uint64_t cpu_seconds;
  uint64_t file_size_bytes;
};

int bwrap_hook(const void* ctx) {
  const auto& d = *static_cast<const HookData*>(ctx);
  // A failing setpgid returns its errno and skips the limits; otherwise the result of
  // apply_rlimits is returned.
  if (::setpgid(0, 0) != 0) return errno;
  return apply_rlimits(d.memory_bytes, d.cpu_seconds, d.file_size_bytes);
}

void push3(std::vector<std::string>& v, std::string_view a, std::string_view b, std::string_view c) {
  v.emplace_back(a);
  v.emplace_back(b);
  v.emplace_back(c);
}

}  // namespace

// Checked once per process, on the first call: candidates missing then stay out for good, and ones
// that appear later are never added.
const std::vector<std::string>& system_ro_bind_paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (std::string_view p : SYSTEM_RO_BIND_CANDIDATES) {
      if (exists(p)) out.emplace_back(p);
    }
    return out;
  }();
  return paths;
}

Result<std::vector<std::string>, BackendError> bwrap_arguments(const ExecSpec& spec, const std::string& host_dir,
                                                               const std::vector<std::string>& system_paths,
                                                               const std::vector<std::string>& gpu_nodes) {
  // Existence is checked first, so an empty host_dir fails here; an existing relative path such as
  // "work" fails the absolute check below.
  if (!exists(host_dir)) {
    return unexpected(BackendError::invalid_spec("host_work_dir does not exist: " + utf8_lossy(host_dir)));
  }
  if (host_dir.empty() || host_dir.front() != '/') {
    return unexpected(BackendError::invalid_spec("host_work_dir must be absolute: " + utf8_lossy(host_dir)));
  }

  std::vector<std::string> a;
  a.reserve(64 + 3 * (spec.extra_read_only_paths.size() + spec.extra_read_write_paths.size()) + 3 * spec.env.size());
  // --unshare-pid keeps host processes (and other sandboxes' bwrap command lines, which carry
  // their --setenv values) out of sight and reach, and ends the sandbox with bwrap.
  for (std::string_view s : {"--die-with-parent", "--new-session", "--unshare-user", "--unshare-ipc",
                             "--unshare-uts", "--unshare-cgroup", "--unshare-pid"}) {
    a.emplace_back(s);
  }
  // Only a blocked network gets its own namespace; otherwise the sandbox shares the host's.
  if (spec.network.is_blocked()) a.emplace_back("--unshare-net");
  for (std::string_view s : {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs",
                             "/dev/shm"}) {
    a.emplace_back(s);
  }
  // GPU device nodes are bound only when a GPU limit is set, and nodes missing on the host are
  // left out.
  if (spec.limits.gpu != 0) {
    for (const std::string& node : gpu_nodes) {
      if (exists(node)) push3(a, "--dev-bind-try", node, node);
    }
  }
  for (const auto& p : system_paths) push3(a, "--ro-bind", p, p);
  for (const auto& p : spec.extra_read_only_paths) {
    // A missing extra path is skipped before the UTF-8 check, so it never causes an error.
    if (!exists(p)) continue;
    if (!is_valid_utf8(p)) return unexpected(BackendError::invalid_spec("extra_read_only_paths contains non-UTF-8"));
    push3(a, "--ro-bind", p, p);
  }
  if (!is_valid_utf8(host_dir)) return unexpected(BackendError::invalid_spec("host_work_dir contains non-UTF-8"));
  if (!is_valid_utf8(spec.working_dir)) {
    return unexpected(BackendError::invalid_spec("working_dir contains non-UTF-8"));
  }
  // The host directory appears read-write at working_dir, which also becomes the command's current
  // directory.
  push3(a, "--bind", host_dir, spec.working_dir);
  a.emplace_back("--chdir");
  a.emplace_back(spec.working_dir);
  for (const auto& p : spec.extra_read_write_paths) {
    if (!exists(p)) continue;
    if (!is_valid_utf8(p)) {
      return unexpected(BackendError::invalid_spec("extra_read_write_paths contains non-UTF-8"));
    }
    push3(a, "--bind", p, p);
  }
  a.emplace_back("--clearenv");
  auto home_it = spec.env.find("HOME");
  // HOME comes from the spec or falls back to working_dir, and PATH starts with its .local/bin:
  // with working_dir "/work" and no HOME, PATH is "/work/.local/bin:" followed by DEFAULT_PATH.
  const std::string& home = home_it != spec.env.end() ? home_it->second : spec.working_dir;
  std::string path = home;
  path += "/.local/bin:";
  path += DEFAULT_PATH;
  push3(a, "--setenv", "PATH", path);
  if (home_it == spec.env.end()) push3(a, "--setenv", "HOME", spec.working_dir);
  for (const auto& [name, value] : spec.env) push3(a, "--setenv", name, value);
  // "--" ends bwrap's own options, so the command's argv is never read as bwrap flags.
  for (std::string_view s : {"--cap-drop", "ALL", "--hostname", "sandbox", "--"}) a.emplace_back(s);
  for (std::string_view s : command_argv(spec.command)) a.emplace_back(s);
  return a;
}

Result<SpawnedChild, BackendError> BubblewrapBackend::spawn(const ExecSpec& spec) const {
  if (!bwrap_) return unexpected(BackendError::tool_unavailable("bwrap"));
  // Checked before any TempDir is made, so this failure leaves nothing to clean up.
  if (command_argv(spec.command).empty()) return unexpected(BackendError::invalid_spec("argv is empty"));

  std::optional<TempDir> temp;
  std::string host_dir;
  if (spec.host_work_dir) {
    host_dir = *spec.host_work_dir;
  } else {
    auto made = TempDir::create(TempDir::system_temp_dir(), ".tmp");
    if (!made) return unexpected(BackendError::io(made.error()));
    temp.emplace(std::move(*made));
    host_dir = temp->path();
  }

  auto args = bwrap_arguments(spec, host_dir, system_ro_bind_paths());
  if (!args) return unexpected(std::move(args).error());  // `temp` goes with this return

  // The views point into bwrap_ and args, and both outlive the CommandLine::make call.
  std::vector<std::string_view> argv;
  argv.reserve(args->size() + 1);
  argv.emplace_back(*bwrap_);
  for (const auto& s : *args) argv.emplace_back(s);
  auto cmd = CommandLine::make(*bwrap_, argv, {}, std::nullopt);
  if (!cmd) return unexpected(std::move(cmd).error());

  const HookData data{spec.limits.memory_bytes, cpu_time_limit(spec.limits, spec.timeout),
                      spec.limits.ephemeral_storage_bytes};
  auto started = start_process(*cmd, spec.capture_stdout ? Stdio::Pipe : Stdio::Null,
                               spec.capture_stderr ? Stdio::Pipe : Stdio::Null, ChildHook{bwrap_hook, &data});
  if (!started) return unexpected(std::move(started).error());
  return SpawnedChild(started->pid, std::move(started->stdout_pipe), std::move(started->stderr_pipe),
                      std::move(temp), BackendKind::Bubblewrap);
}

namespace {

// Reads both pipes to their end (so neither can fill up and stall the tool), then reaps it.
int collect(StartedProcess& p, std::string& out, std::string& err) {
  // Each ready pipe gets one read of up to 4096 bytes per poll round; a poll failure other than
  // EINTR stops reading and goes straight to reaping.
  pollfd fds[2] = {{p.stdout_pipe.get(), POLLIN, 0}, {p.stderr_pipe.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores entries with a negative fd, so a finished pipe is never reported again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0) {
    // Returns -1 on a waitpid failure other than EINTR, and otherwise the raw wait status.
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Status<BackendError> BubblewrapBackend::probe() const {
  if (!bwrap_) return unexpected(BackendError::tool_unavailable("bwrap not on PATH"));
  // Binds the whole root read-only so /bin/true is reachable, with the same user, PID and IPC
  // namespaces that spawn asks for.
  const std::vector<std::string_view> argv = {*bwrap_,          "--unshare-user", "--unshare-pid", "--unshare-ipc",
                                              "--die-with-parent", "--ro-bind",   "/",             "/",
                                              "--",             "/bin/true"};
  const auto server_env = server_environment();
  std::vector<std::pair<std::string_view, std::string_view>> env(server_env.begin(), server_env.end());
  auto cmd = CommandLine::make(*bwrap_, argv, env, std::nullopt);
  if (!cmd) return unexpected(BackendError::tool_unavailable("bwrap probe failed: " + cmd.error().detail()));
  auto started = start_process(*cmd, Stdio::Pipe, Stdio::Pipe, ChildHook{});
  if (!started) {
    return unexpected(BackendError::tool_unavailable("bwrap probe failed: " + started.error().detail()));
  }
  std::string out, err;
  int status = collect(*started, out, err);
  if (status < 0) return unexpected(BackendError::tool_unavailable("bwrap probe failed: " + os_error_text(errno)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return unexpected(BackendError::tool_unavailable("bwrap probe exited " + exit_status_debug(status) + ": " +
                                                     std::string(proxy::trim_unicode_space(utf8_lossy(err)))));
  }
  return Ok{};
}

}  // namespace sandbox::core
