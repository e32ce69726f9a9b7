#pragma once
// ServerConfig: the immutable configuration record, built once at start-up from the options and
// shared read-only by every request handler.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/backend/types.h"

namespace sandbox::service {

struct ServerConfig {
  std::string python;      // interpreter command for Python scripts
  std::string work_dir;    // created at start-up; root of execution working directories
  std::string fetch_root;  // root of file-transfer paths; work_dir when the option is absent
  std::chrono::seconds max_runtime{300};
  core::ResourceLimits resource_ceiling;  // gpu is always 0
  uint64_t max_put_bytes = 0;  // 0 = no cap
  uint64_t max_get_bytes = 0;  // 0 = no cap
  bool force_no_network = false;
};

}  // namespace sandbox::service
