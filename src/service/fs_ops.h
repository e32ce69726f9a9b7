#pragma once
// Small blocking file-system steps shared by the file-transfer methods. Run them on the blocking
// pool.

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace sandbox::service {

// Creates `path` and every missing ancestor (mode 0777 less the umask); existing directories are
// fine. Below a `confine_root` that holds the path, each component is created and entered
// relative to its parent's descriptor without following symbolic links, so a link swapped in
// after the path checks cannot move the creation elsewhere. Fails with the operating-system
// error alone.
Status<Error> make_dir_all(const std::string& path, std::string_view confine_root = {});

// stat() following links succeeds: something is there (or a link that resolves).
bool exists_following(const std::string& path);

// The link check: passes when the path does not exist or is not a symbolic link; fails with
// "refusing fetch: {} is a symlink (planted-symlink attack defense)" or the lookup's error.
Status<Error> refuse_symlink(const std::string& path);

// The same steps as named jobs for the blocking pool. Coroutines hand these over as named locals
// (std::move(job)): GCC 12 miscompiles prvalue arguments of non-trivial types and lambdas with
// captures inside coroutine bodies (objects get destroyed twice).
struct ExistsJob {
  std::string path;
  bool operator()() const { return exists_following(path); }
};

struct MkdirJob {
  std::string path;
  std::string root;
  Status<Error> operator()() const { return make_dir_all(path, root); }
};

}  // namespace sandbox::service
