/*
 * Chooses the isolation backend for this process from the SANDBOX_BACKEND variable and from probes
 * of the host, and builds backend objects of that kind. An explicit "bubblewrap" or "userns"
 * request whose probe fails becomes None with reason "downgrade". A value that is unset, not valid
 * UTF-8 or unknown goes to auto-detection, which takes bubblewrap if it works and otherwise None.
 * resolve_backend makes the choice once and keeps it; find_executable does the PATH walk that
 * locates bwrap.
 */
#include "core/backend/selection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/backend/bubblewrap.h"
#include "core/backend/passthrough.h"
#include "core/backend/text.h"
#include "core/backend/userns_lite.h"
#include "log/log.h"
#include "util/utf8.h"

namespace sandbox::core {
namespace {

// Log target shared by every message in this file.
constexpr std::string_view kTarget = "sandbox_core::backend";

// True only when the bubblewrap backend's own probe succeeds for this lookup result, whether bwrap
// was found or not.
bool bubblewrap_works(const std::optional<std::string>& bwrap) { return BubblewrapBackend(bwrap).probe().ok(); }

// Never picks userns-lite on its own: bubblewrap with reason "auto" if it works, else None with
// reason "fallback" after a warning.
BackendSelection auto_detect() {
  if (bubblewrap_works(find_bwrap())) return {BackendKind::Bubblewrap, "auto"};
  SANDBOX_LOG(log::Level::Warn, kTarget,
              "bubblewrap not available; NOT silently downgrading to userns-lite or none. Install bwrap, or "
              "explicitly set SANDBOX_BACKEND=userns (lite, weaker isolation) or =none (no isolation; dev only). "
              "Defaulting to 'none' so the server still starts — UNTRUSTED CODE WILL RUN UNISOLATED.");
  return {BackendKind::None, "fallback"};
}

}  // namespace

// Tries each colon-separated entry in order and returns the first hit, e.g. "/usr/bin:~/bin" with
// home "/h" tries "/usr/bin/bwrap", then "/h/bin/bwrap"; nullopt once the last entry fails.
std::optional<std::string> find_executable(std::string_view name, std::string_view path_var,
                                           std::optional<std::string_view> home) {
  size_t start = 0;
  while (true) {
    size_t colon = path_var.find(':', start);
    std::string dir(path_var.substr(start, colon == std::string_view::npos ? path_var.npos : colon - start));
    // Only a bare "~" or a "~/" prefix is expanded, and only when a home is given; "~user" stays
    // literal.
    if (home && (dir == "~" || dir.starts_with("~/"))) dir = std::string(*home) + dir.substr(1);
    std::string candidate = dir;
    // An empty entry leaves the candidate as the bare name, so it is looked up relative to the
    // working directory.
    if (!candidate.empty() && candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    // A directory or a non-executable file of that name is skipped, and the search goes on to the
    // next entry.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::optional<std::string> find_bwrap() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const char* home = std::getenv("HOME");
  std::optional<std::string_view> h;
  if (home != nullptr) h = home;
  return find_executable("bwrap", path, h);
}

BackendSelection select_backend() {
  const char* raw = std::getenv("SANDBOX_BACKEND");
  // A value that is not valid UTF-8 is treated like no value at all.
  if (raw == nullptr || !is_valid_utf8(raw)) return auto_detect();
  const std::string_view value(raw);
  if (value == "none") return {BackendKind::None, "env"};
  // Both spellings select userns-lite; the probe only checks that user namespaces are available.
  if (value == "userns" || value == "userns-lite") {
    if (UsernsLiteBackend().probe().ok()) return {BackendKind::UsernsLite, "env"};
    SANDBOX_LOG(log::Level::Error, kTarget, "SANDBOX_BACKEND=userns requested but probe failed (no user namespaces)");
    // The downgrade goes to None, not to auto-detection, so a failed request never silently lands
    // on another isolating backend.
    return {BackendKind::None, "downgrade"};
  }
  if (value == "bubblewrap") {
    if (bubblewrap_works(find_bwrap())) return {BackendKind::Bubblewrap, "env"};
    SANDBOX_LOG(log::Level::Error, kTarget,
                "SANDBOX_BACKEND=bubblewrap requested but bwrap probe failed; refusing to silently downgrade — set "
                "SANDBOX_BACKEND=userns or install bwrap");
    return {BackendKind::None, "downgrade"};
  }
  // The message is only built when it would be logged; debug_quoted escapes control characters in
  // the untrusted value.
  if (log::enabled(log::Level::Warn, kTarget)) {
    const std::string message = "unknown SANDBOX_BACKEND=" + debug_quoted(value) + "; using auto-detect";
    log::emit(log::Level::Warn, kTarget, message, {});
  }
  return auto_detect();
}

std::unique_ptr<IsolationBackend> make_backend(BackendKind kind, std::optional<std::string> bwrap) {
  switch (kind) {
    case BackendKind::Bubblewrap: return std::make_unique<BubblewrapBackend>(std::move(bwrap));
    case BackendKind::UsernsLite: return std::make_unique<UsernsLiteBackend>();
    // sandbox-exec has no backend here, so it gets the passthrough object, the same as None.
    case BackendKind::SandboxExec:
    case BackendKind::None: break;
  }
  return std::make_unique<PassthroughBackend>();
}

ResolvedBackend resolve_backend() {
  static std::once_flag once;
  // The literal initial value is never returned, because call_once assigns the real choice before
  // the first read; concurrent first callers block until it is done.
  static BackendSelection selection{BackendKind::None, "fallback"};
  std::call_once(once, [] { selection = select_backend(); });
  std::optional<std::string> bwrap;
  // The bwrap path is looked up again on every call, so a PATH change after the first call can
  // move the binary but not change the kind.
  if (selection.kind == BackendKind::Bubblewrap) bwrap = find_bwrap();
  return {make_backend(selection.kind, std::move(bwrap)), selection.reason};
}

}  // namespace sandbox::core
