#pragma once
// The "none" backend: a plain child with its own process group, the spec's limits and an
// environment built only from the spec. No namespace, Landlock or seccomp.

#include "core/backend/backend.h"

namespace sandbox::core {

class PassthroughBackend final : public IsolationBackend {
 public:
  BackendKind kind() const override { return BackendKind::None; }
  Status<BackendError> probe() const override { return Ok{}; }
  // The first spawn in the process logs a warning (once, whatever the filter says).
  Result<SpawnedChild, BackendError> spawn(const ExecSpec& spec) const override;
};

}  // namespace sandbox::core
