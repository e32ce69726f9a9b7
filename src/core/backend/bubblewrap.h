#pragma once
// The "bubblewrap" backend: the external bwrap program builds the sandbox (new user, IPC, UTS,
// cgroup and PID namespaces, a fresh /proc and /dev, read-only system directories, the host work
// directory bound read-write) and runs the command inside it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/backend.h"

namespace sandbox::core {

inline constexpr std::array<std::string_view, 15> SYSTEM_RO_BIND_CANDIDATES = {
    "/usr",           "/bin",          "/sbin",           "/lib",
    "/lib64",         "/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf",
    "/etc/ld.so.conf.d", "/etc/ssl",   "/etc/resolv.conf", "/etc/nsswitch.conf",
    "/etc/hosts",     "/etc/passwd",   "/etc/group",
};

inline constexpr std::array<std::string_view, 12> NVIDIA_DEVICE_NODES = {
    "/dev/nvidiactl", "/dev/nvidia-uvm", "/dev/nvidia-uvm-tools", "/dev/nvidia-modeset",
    "/dev/nvidia0",   "/dev/nvidia1",    "/dev/nvidia2",          "/dev/nvidia3",
    "/dev/nvidia4",   "/dev/nvidia5",    "/dev/nvidia6",          "/dev/nvidia7",
};

// The candidates that existed at the first call in this process, in candidate order.
const std::vector<std::string>& system_ro_bind_paths();

// The bwrap arguments (without the program) for `spec` with its host directory `host_dir`, after
// the host directory's checks. `system_paths` are bound read-only; `gpu_nodes` are the device
// nodes to offer when the spec asks for a GPU (filtered by existence here).
Result<std::vector<std::string>, BackendError> bwrap_arguments(
    const ExecSpec& spec, const std::string& host_dir, const std::vector<std::string>& system_paths,
    const std::vector<std::string>& gpu_nodes = {NVIDIA_DEVICE_NODES.begin(), NVIDIA_DEVICE_NODES.end()});

class BubblewrapBackend final : public IsolationBackend {
 public:
  explicit BubblewrapBackend(std::optional<std::string> bwrap) : bwrap_(std::move(bwrap)) {}

  BackendKind kind() const override { return BackendKind::Bubblewrap; }
  Status<BackendError> probe() const override;
  Result<SpawnedChild, BackendError> spawn(const ExecSpec& spec) const override;

  const std::optional<std::string>& bwrap() const { return bwrap_; }

 private:
  std::optional<std::string> bwrap_;
};

}  // namespace sandbox::core
