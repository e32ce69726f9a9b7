#include "service/service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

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
  return SandboxService{std::move(config)};
}

}  // namespace sandbox::service
