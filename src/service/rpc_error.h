#pragma once
// The conversion of a service's general error into what the client is sent.

#include "rpc/error.h"
#include "util/error.h"

namespace sandbox::service {

// An `internal` RpcError carrying the outermost message alone: causes stay in the server (a
// context such as "mkdir /x" hides the operating-system text below it on purpose).
rpc::RpcError to_rpc_error(Error error);

}  // namespace sandbox::service
