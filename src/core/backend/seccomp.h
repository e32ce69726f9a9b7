#pragma once
// The process-wide seccomp program of userns-lite children: 38 system calls fail with EPERM,
// everything else is allowed; a call under another architecture (the i386 int 0x80 entry) or the
// x32 ABI kills the process, so the denied calls cannot be reached by their 32-bit numbers.

#include <linux/filter.h>

#include <array>
#include <cstdint>
#include <vector>

namespace sandbox::core {

inline constexpr std::array<int, 38> SECCOMP_DENIED_SYSCALLS = {
    165, 166, 155, 161, 272, 308, 442, 428, 429, 430, 431, 432, 433,  // mounts, namespaces
    175, 313, 176, 169, 246, 320, 321, 250, 248, 249, 172, 173, 298,  // modules, kexec, keys, io
    303, 304, 179, 163, 167, 168, 164, 227, 305, 159, 180, 278,       // handles, quota, time, ...
};

struct SeccompProgram {
  std::vector<sock_filter> instructions;
};

// Builds the program on the first call and keeps it for the process; later calls return the same
// one. Null when it cannot be built (then a later call tries again). Call it once at start-up so
// that no child ever has to build it.
const SeccompProgram* seccomp_filter();

// Child side: installs `program` with PR_SET_SECCOMP. Null installs nothing. 0, or the error
// number (EINVAL and ENOSYS count as success). Allocation-free.
int install_seccomp_filter(const SeccompProgram* program);

}  // namespace sandbox::core
