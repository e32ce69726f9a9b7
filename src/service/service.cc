#include "service/service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/backend/selection.h"
#include "log/log.h"

namespace sandbox::service {
namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<Ok, Error> create_dir_all(const std::string& path) {
  if (path.empty()) return Ok{};
  if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
  int err = errno;
  if (err == ENOENT) {
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    if (slash != std::string::npos) {
      parent.resize(slash);
      if (!parent.empty()) {
        auto r = create_dir_all(parent);
        if (!r) return r;
      }
      if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
      err = errno;
    }
  }
  if (is_dir(path)) return Ok{};
  return unexpected(Error::from_errno(err));
}

Result<SandboxService, Error> init_service(ServerConfig config) {
  struct stat st {};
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
  svc.backend = std::shared_ptr<const core::IsolationBackend>(std::move(resolved.backend));
  svc.backend_reason = resolved.reason;
  svc.backend_kind = kind;
  return svc;
}

}  // namespace sandbox::service
