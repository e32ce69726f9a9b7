/*
 * Makes a directory with a random name inside a parent directory and owns it. If the name already
 * exists it tries again with a new one, so the directory is always freshly made. The owning object
 * removes the whole tree when it is released or reassigned.
 */
#include "core/backend/temp_dir.h"

#include <sys/stat.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace sandbox::core {

std::string TempDir::system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<TempDir, int> TempDir::create(const std::string& parent, const std::string& prefix) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 128; ++attempt) {
    unsigned char bytes[6];
    // Any result other than all six random bytes ends the attempt with errno.
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return unexpected(errno);
    std::string path = parent;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += prefix;
    // Each byte selects one of the 62 letters and digits, so the name gets six such characters.
    for (unsigned char b : bytes) path.push_back(kAlphabet[b % 62]);
    // mkdir fails with EEXIST on an existing name, so success means this call made the directory;
    // collisions retry, up to 128 times.
    if (::mkdir(path.c_str(), 0777) == 0) return TempDir(std::move(path));
    if (errno != EEXIST) return unexpected(errno);
  }
  return unexpected(EEXIST);
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

// The old tree is removed before taking the other's path; clearing the source stops it from
// removing the tree too.
TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // does not follow symbolic links inside
  path_.clear();
}

}  // namespace sandbox::core
