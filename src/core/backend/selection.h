#pragma once
// Backend selection: once per process, from SANDBOX_BACKEND and probes of the host.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend/backend.h"

namespace sandbox::core {

struct BackendSelection {
  BackendKind kind;
  std::string_view reason;  // "env", "auto", "fallback" or "downgrade"
};

// Decides from SANDBOX_BACKEND and the probes, logging as it goes. Never fails.
BackendSelection select_backend();

struct ResolvedBackend {
  std::unique_ptr<IsolationBackend> backend;
  std::string_view reason;
};

// The first call runs select_backend and keeps its result for the process (concurrent first
// callers wait for it); every call builds a fresh backend object of the chosen kind (bubblewrap
// with a new find_bwrap lookup). Cannot fail.
ResolvedBackend resolve_backend();

// The backend object for a kind: 0 bubblewrap (with `bwrap`), 1 userns-lite, 2 and 3 passthrough.
std::unique_ptr<IsolationBackend> make_backend(BackendKind kind, std::optional<std::string> bwrap);

// The first executable file named "bwrap" along the server's PATH ("~" at the start of an entry
// is the home directory; relative entries count from the working directory).
std::optional<std::string> find_bwrap();

// The executable lookup behind find_bwrap, for a given PATH value and home directory.
std::optional<std::string> find_executable(std::string_view name, std::string_view path_var,
                                           std::optional<std::string_view> home);

}  // namespace sandbox::core
