#pragma once
// The "userns-lite" backend: no external tool. The child's hook enters new user, mount, UTS and
// IPC namespaces (and a new network namespace when the network is blocked), maps the server's
// ids to root inside, makes every mount private, forbids privilege gain, drops every capability,
// applies a Landlock ruleset built in the parent, installs the process-wide seccomp program,
// applies the limits and asks for SIGKILL when the server dies. The host file system stays, as
// far as the ruleset lets the command see it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/backend.h"

namespace sandbox::core {

inline constexpr std::array<std::string_view, 12> LANDLOCK_RO_PATHS = {
    "/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/proc", "/sys",
    "/dev/null", "/dev/zero", "/dev/random", "/dev/urandom",
};

inline constexpr uint32_t USERNS_UNSHARE_FLAGS = 0x1C020000;  // user, IPC, UTS, mount
inline constexpr uint32_t USERNS_NEWNET_FLAG = 0x40000000;

// The Landlock path lists of a spec: read-only, then read-write.
std::vector<std::string> userns_read_only_paths(const ExecSpec& spec);
std::vector<std::string> userns_read_write_paths(const ExecSpec& spec);

class UsernsLiteBackend final : public IsolationBackend {
 public:
  BackendKind kind() const override { return BackendKind::UsernsLite; }
  Status<BackendError> probe() const override;
  Result<SpawnedChild, BackendError> spawn(const ExecSpec& spec) const override;
};

}  // namespace sandbox::core
