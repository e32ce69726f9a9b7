/*
 * Builds a Landlock file-system ruleset in the parent and later confines the calling process with
 * it in the child. landlock_abi_version asks the kernel for its ABI version, and landlock_plan
 * turns that version into the handled rights, the attribute size and the scope.
 * build_landlock_ruleset creates the ruleset at that size and adds one path-beneath rule per path
 * through add_rule. apply_landlock then takes the ruleset descriptor in the child.
 */
#include "core/backend/landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "util/utf8.h"

namespace sandbox::core {
namespace {

constexpr long kCreateRuleset = 444;
constexpr long kAddRule = 445;
constexpr long kRestrictSelf = 446;
constexpr uint32_t kCreateRulesetVersion = 1;
constexpr int kRulePathBeneath = 1;

// Rights that make sense on a file rather than a directory.
constexpr uint64_t kFileRights = 0x1 | 0x2 | 0x4 | 0x4000;

// The kernel reads only the first attr_size bytes: with 8 (ABI 1 to 3) it sees handled_access_fs
// alone, with 16 (ABI 4) it also sees the network field, and with 24 it also sees scoped.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Packed so the struct is 12 bytes with no tail padding after parent_fd; the assert fails the
// build if that changes.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
static_assert(sizeof(PathBeneathAttr) == 12);

// Every failure returns quietly, and the add-rule result is not checked, so a bad path just gets
// no rule.
void add_rule(int ruleset, const std::string& path, uint64_t rights, uint64_t handled) {
  if (path.find('\0') != std::string::npos || !is_valid_utf8(path)) return;
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // If fstat fails the rights stay unnarrowed. For a file, read-only 0xD & kFileRights gives 0x5.
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
  // Masking with handled keeps every right inside the ruleset's handled set, which the kernel
  // requires.
  PathBeneathAttr attr{rights & handled, fd};
  ::syscall(kAddRule, ruleset, kRulePathBeneath, &attr, 0U);
  ::close(fd);
}

}  // namespace

// ABI 0 or below gives an all-zero plan. ABI 4 gives 0x7FFF, size 16 and no scope; ABI 6 gives
// 0x7FFF, size 24 and the signal scope.
LandlockAbiPlan landlock_plan(int abi) {
  LandlockAbiPlan plan;
  if (abi <= 0) return plan;
  plan.handled_fs = abi == 1 ? 0x1FFF : abi == 2 ? 0x3FFF : 0x7FFF;
  plan.attr_size = abi <= 3 ? 8 : abi == 4 ? 16 : 24;
  // The signal scope keeps a script from signalling processes outside its sandbox (the server
  // among them), which a shared user id would otherwise allow.
  if (abi >= 6) plan.scoped = LANDLOCK_SCOPE_SIGNAL_BIT;
  return plan;
}

int landlock_abi_version() {
  // A null attribute with size 0 and the version flag returns the version; any error (negative
  // result) becomes 0.
  long v = ::syscall(kCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

std::optional<UniqueFd> build_landlock_ruleset(const std::vector<std::string>& read_only,
                                               const std::vector<std::string>& read_write) {
  const int abi = landlock_abi_version();
  if (abi <= 0) return std::nullopt;
  const LandlockAbiPlan plan = landlock_plan(abi);
  // Network access is left unhandled, so sockets stay unrestricted whatever the ABI.
  RulesetAttr attr{plan.handled_fs, 0, plan.scoped};
  long fd = ::syscall(kCreateRuleset, &attr, static_cast<size_t>(plan.attr_size), 0U);
  if (fd < 0) return std::nullopt;
  UniqueFd ruleset(static_cast<int>(fd));
  for (const auto& p : read_only) add_rule(ruleset.get(), p, LANDLOCK_READ_ONLY_RIGHTS, plan.handled_fs);
  // Read-write paths get every right this ABI handles.
  for (const auto& p : read_write) add_rule(ruleset.get(), p, plan.handled_fs, plan.handled_fs);
  return ruleset;
}

int apply_landlock(int ruleset_fd) {
  // ENOSYS means the kernel has no Landlock, so the child goes on unconfined; any other failure is
  // reported to the caller.
  if (::syscall(kRestrictSelf, ruleset_fd, 0U) == 0) return 0;
  return errno == ENOSYS ? 0 : errno;
}

}  // namespace sandbox::core
