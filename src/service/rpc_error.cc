/*
 * Turns a service Error into an internal RPC error holding only its message.
 */
#include "service/rpc_error.h"

namespace sandbox::service {

rpc::RpcError to_rpc_error(Error error) { return rpc::internal_error(error.message()); }

}  // namespace sandbox::service
