/*
 * Blocking directory creation, existence probing and the symlink refusal used by the file-transfer
 * methods. make_dir_all chooses between a plain recursive mkdir and a descriptor-relative walk
 * down from the confinement root. The exported helpers reject paths that hold a NUL byte, which
 * c_str() would silently cut short.
 */
#include "service/fs_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "service/paths.h"

namespace sandbox::service {
namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p for paths outside any confinement root.
Status<Error> make_dir_all_plain(const std::string& path) {
  // An empty path and "/" count as already present, which ends the recursion.
  if (path.empty() || path == "/") return Ok{};
  if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
  int err = errno;
  // EEXIST counts as success only for a directory, so a file in the way is an error; this also
  // covers another process creating the directory between the two calls.
  if (err == EEXIST && is_dir(path)) return Ok{};
  // For "/a/b/c" with only "/a" present, mkdir of c fails with ENOENT, the call recurses on "/a/b"
  // and creates it, then retries c.
  if (err == ENOENT) {
    std::string parent;
    if (parent_of(normalize_path(path), &parent)) {
      auto up = make_dir_all_plain(parent);
      if (!up) return up;
      if (::mkdir(path.c_str(), 0777) == 0) return Ok{};
      err = errno;
      if (err == EEXIST && is_dir(path)) return Ok{};
    }
  }
  return unexpected(Error::from_errno(err));
}

}  // namespace

Status<Error> make_dir_all(const std::string& path, std::string_view confine_root) {
  if (path.find('\0') != std::string::npos) return unexpected(nul_in_path_error());
  std::string root = normalize_path(confine_root);
  std::optional<std::string> rel;
  // Only an absolute root can confine. A relative or empty root, or a path that is not under the
  // root, takes the plain route.
  if (!root.empty() && root.front() == '/') rel = strip_prefix(path, root);
  if (!rel) return make_dir_all_plain(path);

  auto made_root = make_dir_all_plain(root);
  if (!made_root) return made_root;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(Error::from_errno(errno));
  size_t i = 0;
  const std::string& r = *rel;
  while (i < r.size()) {
    size_t j = r.find('/', i);
    if (j == std::string::npos) j = r.size();
    std::string comp = r.substr(i, j - i);
    i = j + 1;
    // EEXIST is tolerated here; if that entry is not a directory, the openat below fails instead.
    if (::mkdirat(fd, comp.c_str(), 0777) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(fd);
      return unexpected(Error::from_errno(err));
    }
    int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close(), which may overwrite it.
    int err = errno;
    ::close(fd);
    if (next < 0) return unexpected(Error::from_errno(err));
    fd = next;
  }
  ::close(fd);
  return Ok{};
}

bool exists_following(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status<Error> refuse_symlink(const std::string& path) {
  if (path.find('\0') != std::string::npos) return unexpected(nul_in_path_error());
  struct stat st {};
  // lstat does not follow the final component, so a link is seen as a link; a missing path passes.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok{};
    return unexpected(Error::from_errno(errno));
  }
  if (S_ISLNK(st.st_mode))
    return unexpected(
        Error(fmt::format("refusing fetch: {} is a symlink (planted-symlink attack defense)", display(path))));
  return Ok{};
}

}  // namespace sandbox::service
