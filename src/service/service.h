#pragma once
// SandboxService: the one service state of the process, built once at start-up by init_service and
// shared read-only (std::shared_ptr<const SandboxService>) by every handler afterwards.

#include <memory>
#include <string_view>

#include "core/backend/backend.h"
#include "service/config.h"
#include "util/error.h"
#include "util/result.h"

namespace sandbox::service {

inline constexpr std::string_view SERVER_VERSION = "0.0.1-beta.0";

struct SandboxService {
  ServerConfig config;
  std::shared_ptr<const core::IsolationBackend> backend;
  std::string_view backend_reason;  // "env", "auto", "fallback" or "downgrade"
  core::BackendKind backend_kind = core::BackendKind::None;

  std::string_view backend_name() const { return core::backend_kind_name(backend_kind); }
};

// Creates the work directory (with its parents) when it does not exist, has the isolation core
// choose the backend and logs the choice. Fails only with "create work dir {}" over the
// operating-system error, before anything is logged.
Result<SandboxService, Error> init_service(ServerConfig config);

// mkdir -p with mode 0777 (less the umask); a directory that appears meanwhile counts as created.
Result<Ok, Error> create_dir_all(const std::string& path);

}  // namespace sandbox::service
