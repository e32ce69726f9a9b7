#pragma once
// A directory made exclusively with a random name; removed with its contents when released.

#include <optional>
#include <string>

#include "util/result.h"

namespace sandbox::core {

class TempDir {
 public:
  // Makes "<parent>/<prefix>XXXXXX" (six random letters and digits) with mode 0777 less the
  // umask. Fails with the error number of mkdir.
  static Result<TempDir, int> create(const std::string& parent, const std::string& prefix);
  // The system temporary directory: $TMPDIR when set and non-empty, else "/tmp".
  static std::string system_temp_dir();

  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Removes the tree now (errors ignored); the object then owns nothing.
  void remove();

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace sandbox::core
