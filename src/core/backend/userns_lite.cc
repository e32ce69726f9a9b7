/*
 * Runs a command under the userns-lite backend, in a new user namespace where the caller's uid and
 * gid become root. Namespace flags, capability drops, Landlock, seccomp and resource limits are
 * all applied by a hook in the child. spawn prepares everything the hook needs in the parent and
 * passes it through HookData as pointers and numbers, so the hook itself only makes system calls.
 * probe reports whether user namespaces can be used at all.
 */
#include "core/backend/userns_lite.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/backend/bubblewrap.h"
#include "core/backend/landlock.h"
#include "core/backend/process.h"
#include "core/backend/rlimits.h"
#include "core/backend/seccomp.h"
#include "core/backend/text.h"
#include "core/proxy/text.h"
#include "util/utf8.h"

namespace sandbox::core {
namespace {

// The host work directory wins over working_dir when present; Landlock and the default HOME both
// use this path.
const std::string& work_dir_of(const ExecSpec& spec) {
  return spec.host_work_dir ? *spec.host_work_dir : spec.working_dir;
}

// Raw pointers and lengths into strings owned by spawn; they must stay alive until start_process
// returns.
struct HookData {
  const char* setgroups = nullptr;
  size_t setgroups_len = 0;
  const char* gid_map = nullptr;
  size_t gid_map_len = 0;
  const char* uid_map = nullptr;
  size_t uid_map_len = 0;
  uint64_t memory_bytes = 0;
  uint64_t cpu_seconds = 0;
  uint64_t file_size_bytes = 0;
  uint32_t unshare_flags = 0;
  int ruleset_fd = -1;
  const SeccompProgram* seccomp = nullptr;
};

// Returns 0 or an errno value; partial writes continue where they stopped, and EINTR retries.
int write_proc_file(const char* path, const char* text, size_t len) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

int drop_bounding_set() {
  // Drops capabilities one by one; EPERM on one of them is skipped, and EINVAL means the number is
  // past the kernel's last capability, so the loop ends with success.
  for (int cap = 0; cap <= 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EPERM) continue;
    if (errno == EINVAL) return 0;  // no capability of this number: the set is empty
    return errno;
  }
  return 0;
}

// pid 0 targets the calling thread; the zeroed data clears its effective, permitted and
// inheritable sets.
int clear_capabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

// The steps in this order: each one needs the ones before it (the maps need the new user
// namespace; Landlock and seccomp need no_new_privs; the filter goes last but for limits).
int userns_hook(const void* ctx) {
  const auto& d = *static_cast<const HookData*>(ctx);
  // Makes the child its own process group leader, which SpawnedChild::kill_process_group relies on
  // to reach it and its descendants.
  if (::setpgid(0, 0) != 0) return errno;
  if (::unshare(static_cast<int>(d.unshare_flags)) != 0) return errno;
  // Marks every mount under "/" private, recursively, in the child's view.
  if (::mount("/", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // "deny" has to be written to setgroups before an unprivileged process may write gid_map.
  if (int err = write_proc_file("/proc/self/setgroups", d.setgroups, d.setgroups_len)) return err;
  if (int err = write_proc_file("/proc/self/gid_map", d.gid_map, d.gid_map_len)) return err;
  if (int err = write_proc_file("/proc/self/uid_map", d.uid_map, d.uid_map_len)) return err;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
  if (int err = drop_bounding_set()) return err;
  if (int err = clear_capabilities()) return err;
  if (d.ruleset_fd >= 0) {
    if (int err = apply_landlock(d.ruleset_fd)) return err;
  }
  if (int err = install_seccomp_filter(d.seccomp)) return err;
  if (int err = apply_rlimits(d.memory_bytes, d.cpu_seconds, d.file_size_bytes)) return err;
  // Asks for SIGKILL to the child if its parent dies.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  return 0;
}

}  // namespace

// The fixed Landlock read-only paths, followed by the spec's extra read-only paths.
std::vector<std::string> userns_read_only_paths(const ExecSpec& spec) {
  std::vector<std::string> out(LANDLOCK_RO_PATHS.begin(), LANDLOCK_RO_PATHS.end());
  out.insert(out.end(), spec.extra_read_only_paths.begin(), spec.extra_read_only_paths.end());
  return out;
}

std::vector<std::string> userns_read_write_paths(const ExecSpec& spec) {
  // /dev/null stays writable: discarding output ("> /dev/null") is everyday shell, and nothing
  // written there can be kept or read back.
  std::vector<std::string> out = {"/tmp", "/dev/shm", work_dir_of(spec), "/dev/null"};
  out.insert(out.end(), spec.extra_read_write_paths.begin(), spec.extra_read_write_paths.end());
  // A non-zero gpu limit also makes the NVIDIA device nodes writable.
  if (spec.limits.gpu != 0) out.insert(out.end(), NVIDIA_DEVICE_NODES.begin(), NVIDIA_DEVICE_NODES.end());
  return out;
}

Result<SpawnedChild, BackendError> UsernsLiteBackend::spawn(const ExecSpec& spec) const {
  const auto argv = command_argv(spec.command);
  if (argv.empty()) return unexpected(BackendError::invalid_spec("argv is empty"));

  // Maps id 0 inside to the caller's id outside, one id wide: uid 1000 gives "0 1000 1\n".
  const std::string uid_map = fmt::format("0 {} 1\n", ::getuid());
  const std::string gid_map = fmt::format("0 {} 1\n", ::getgid());
  if (uid_map.find('\0') != std::string::npos || gid_map.find('\0') != std::string::npos) {
    return unexpected(BackendError::invalid_spec("id_map contains NUL byte"));
  }
  // Static so that the pointer stored in the hook data stays valid.
  static constexpr std::string_view kDeny = "deny";

  HookData data;
  data.setgroups = kDeny.data();
  data.setgroups_len = kDeny.size();
  data.uid_map = uid_map.c_str();
  data.uid_map_len = uid_map.size();
  data.gid_map = gid_map.c_str();
  data.gid_map_len = gid_map.size();
  // Network isolation comes only from the extra network-namespace flag, added when the policy is
  // Blocked; Open and AllowList keep the host network.
  data.unshare_flags = USERNS_UNSHARE_FLAGS | (spec.network.is_blocked() ? USERNS_NEWNET_FLAG : 0);
  data.memory_bytes = spec.limits.memory_bytes;
  data.cpu_seconds = cpu_time_limit(spec.limits, spec.timeout);
  data.file_size_bytes = spec.limits.ephemeral_storage_bytes;
  // Built here, never in the child: start-up normally has it ready already.
  data.seccomp = seccomp_filter();

  // When no ruleset is built the descriptor is -1 and the hook skips Landlock.
  std::optional<UniqueFd> ruleset = build_landlock_ruleset(userns_read_only_paths(spec), userns_read_write_paths(spec));
  data.ruleset_fd = ruleset ? ruleset->get() : -1;

  const std::string& dir = work_dir_of(spec);
  auto home_it = spec.env.find("HOME");
  // HOME defaults to the work directory, and that directory is also added to the environment as
  // HOME.
  const std::string& home = home_it != spec.env.end() ? home_it->second : dir;
  std::vector<std::pair<std::string_view, std::string_view>> env(spec.env.begin(), spec.env.end());
  if (home_it == spec.env.end()) env.emplace_back("HOME", dir);
  // Declared outside the if so that the view placed in env stays valid.
  std::string default_path;
  if (!spec.env.contains("PATH")) {
    // With HOME "/w" the default PATH is "/w/.local/bin:" followed by DEFAULT_PATH.
    default_path = home + "/.local/bin:" + std::string(DEFAULT_PATH);
    env.emplace_back("PATH", default_path);
  }

  auto cmd = CommandLine::make(argv.front(), argv, env, home);
  // A failure from CommandLine::make is returned unchanged as this call's error.
  if (!cmd) return unexpected(std::move(cmd).error());

  auto started = start_process(*cmd, spec.capture_stdout ? Stdio::Pipe : Stdio::Null,
                               spec.capture_stderr ? Stdio::Pipe : Stdio::Null, ChildHook{userns_hook, &data});
  ruleset.reset();  // the child had its own copy
  if (!started) return unexpected(std::move(started).error());
  // userns-lite makes no temporary directory, so the child record holds none.
  return SpawnedChild(started->pid, std::move(started->stdout_pipe), std::move(started->stderr_pipe),
                      std::nullopt, BackendKind::UsernsLite);
}

// Only user-namespace support is checked; a missing unprivileged_userns_clone file or one that
// cannot be read counts as allowed.
Status<BackendError> UsernsLiteBackend::probe() const {
  struct stat st {};
  if (::stat("/proc/self/ns/user", &st) != 0) {
    return unexpected(BackendError::tool_unavailable("/proc/self/ns/user missing — kernel without user namespaces"));
  }
  std::ifstream in("/proc/sys/kernel/unprivileged_userns_clone", std::ios::binary);
  if (in) {
    std::ostringstream content;
    content << in.rdbuf();
    if (in.good() || in.eof()) {
      const std::string text = content.str();
      // Only content that is exactly "0" after trimming surrounding whitespace reports the feature
      // as disabled.
      if (is_valid_utf8(text) && proxy::trim_unicode_space(text) == "0") {
        return unexpected(BackendError::tool_unavailable(
            "kernel.unprivileged_userns_clone=0 — operator disabled user namespaces"));
      }
    }
  }
  return Ok{};
}

}  // namespace sandbox::core
