#pragma once
// Resource limits applied in a child between fork and exec. Allocation-free and lock-free.

#include <cstdint>

namespace sandbox::core {

// Sets, in this order, RLIMIT_FSIZE, RLIMIT_AS and RLIMIT_CPU (soft = hard) for each non-zero
// value. Returns 0, or the error number of the first refused limit (later ones are not tried).
int apply_rlimits(uint64_t address_space_bytes, uint64_t cpu_seconds, uint64_t file_size_bytes);

// One limit, soft = hard; 0 or the error number.
int set_rlimit(int resource, uint64_t value);

}  // namespace sandbox::core
