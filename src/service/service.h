#pragma once
// SandboxService: the one service state of the process, built once at start-up by init_service and
// shared read-only by every handler afterwards.

#include "service/config.h"
#include "util/error.h"
#include "util/result.h"

namespace sandbox::service {

struct SandboxService {
  ServerConfig config;
  // The isolation backend, its selection reason and kind join when the isolation core lands.
};

// Creates the work directory (with its parents) when it does not exist, then builds the service.
// Fails with "create work dir {}" over the operating-system error.
Result<SandboxService, Error> init_service(ServerConfig config);

// mkdir -p with mode 0777 (less the umask); a directory that appears meanwhile counts as created.
Result<Ok, Error> create_dir_all(const std::string& path);

}  // namespace sandbox::service
