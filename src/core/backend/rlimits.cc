/*
 * Sets resource limits with soft and hard values equal, returning 0 or the first failing error
 * number.
 */
#include "core/backend/rlimits.h"

#include <sys/resource.h>

#include <cerrno>

namespace sandbox::core {

// Because the hard limit equals the soft one, an unprivileged child cannot raise it again.
int set_rlimit(int resource, uint64_t value) {
  struct rlimit64 lim {};
  lim.rlim_cur = value;
  lim.rlim_max = value;
  if (::setrlimit64(static_cast<__rlimit_resource_t>(resource), &lim) != 0) return errno;
  return 0;
}

// Zero values are skipped; the first refusal stops the rest.
int apply_rlimits(uint64_t address_space_bytes, uint64_t cpu_seconds, uint64_t file_size_bytes) {
  if (file_size_bytes != 0) {
    if (int err = set_rlimit(RLIMIT_FSIZE, file_size_bytes)) return err;
  }
  if (address_space_bytes != 0) {
    if (int err = set_rlimit(RLIMIT_AS, address_space_bytes)) return err;
  }
  if (cpu_seconds != 0) {
    if (int err = set_rlimit(RLIMIT_CPU, cpu_seconds)) return err;
  }
  return 0;
}

}  // namespace sandbox::core
