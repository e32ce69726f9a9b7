#pragma once
// The isolation backend interface. Backend objects never change after construction and are
// shared by every execution: spawn may run on many threads at once. spawn blocks (it waits until
// the child has exec'd) and belongs on a blocking-pool thread.

#include "core/backend/spawned_child.h"
#include "core/backend/types.h"
#include "util/result.h"

namespace sandbox::core {

class IsolationBackend {
 public:
  virtual ~IsolationBackend() = default;
  virtual BackendKind kind() const = 0;
  // Whether the backend can work on this host; only selection asks.
  virtual Status<BackendError> probe() const = 0;
  // Starts the spec's command under the backend's isolation. On failure nothing is left running
  // and no temporary directory remains.
  virtual Result<SpawnedChild, BackendError> spawn(const ExecSpec& spec) const = 0;
};

}  // namespace sandbox::core
