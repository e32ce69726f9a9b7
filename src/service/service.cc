/*
 * Prepares the service state that the server starts from. It makes sure the work directory exists,
 * has the isolation core resolve a backend and logs which backend was chosen and why. It then
 * moves the config, the backend, the reason and the kind into a SandboxService. A failure to
 * create the directory returns before the backend is resolved.
 */
#include "service/service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/backend/selection.h"
#include "log/log.h"
#include "service/fs_ops.h"

namespace sandbox::service {

Result<Ok, Error> create_dir_all(const std::string& path) { return make_dir_all(path); }

Result<SandboxService, Error> init_service(ServerConfig config) {
  struct stat st {};
  // Any stat failure, not only a missing path, leads to the create attempt; an existing path is
  // left as it is.
  if (::stat(config.work_dir.c_str(), &st) != 0) {
    auto made = create_dir_all(config.work_dir);
    if (!made) return unexpected(std::move(made).error().context(fmt::format("create work dir {}", config.work_dir)));
  }
  core::ResolvedBackend resolved = core::resolve_backend();
  core::BackendKind kind = resolved.backend->kind();
  SANDBOX_LOG(log::Level::Info, "sandbox_server::service", "isolation backend resolved",
              log::text("backend", core::backend_kind_name(kind)), log::text("reason", resolved.reason));
  if (kind == core::BackendKind::None) {
    SANDBOX_LOG(log::Level::Warn, "sandbox_server::service",
                "running with backend=none: NO isolation will be applied. Do not serve untrusted code from this server.");
  }
  SandboxService svc;
  svc.config = std::move(config);
  // The backend becomes a shared pointer to const, which is the type start_run_task takes, so each
  // run task can keep the backend alive by itself.
  svc.backend = std::shared_ptr<const core::IsolationBackend>(std::move(resolved.backend));
  svc.backend_reason = resolved.reason;
  svc.backend_kind = kind;
  return svc;
}

}  // namespace sandbox::service
