#pragma once
// The Landlock file-system ruleset of a userns-lite child: built in the parent, applied in the
// child's hook.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/backend/fd.h"

namespace sandbox::core {

inline constexpr uint64_t LANDLOCK_READ_ONLY_RIGHTS = 0xD;  // execute, read file, read dir
inline constexpr uint64_t LANDLOCK_SCOPE_SIGNAL_BIT = 0x2;

// What a ruleset handles for a given ABI version.
struct LandlockAbiPlan {
  uint64_t handled_fs = 0;  // 0x1FFF (v1), 0x3FFF (v2), 0x7FFF (v3+)
  uint64_t scoped = 0;      // the signal scope from v6 on
  uint32_t attr_size = 0;   // 8 (v1..v3), 16 (v4), 24 (v5+)
};
LandlockAbiPlan landlock_plan(int abi);

// The kernel's Landlock ABI version, or 0 without Landlock.
int landlock_abi_version();

// Creates the ruleset: read-only rights for each of `read_only`, every handled right for each of
// `read_write`. A path that is not UTF-8, holds a NUL, cannot be opened or whose rule is refused
// gets no rule. For a path that is not a directory only the rights that apply to files are asked
// for (the kernel refuses directory rights on a file). None without Landlock; never fails.
std::optional<UniqueFd> build_landlock_ruleset(const std::vector<std::string>& read_only,
                                               const std::vector<std::string>& read_write);

// Child side: landlock_restrict_self. 0, or the error number (ENOSYS counts as success).
int apply_landlock(int ruleset_fd);

}  // namespace sandbox::core
