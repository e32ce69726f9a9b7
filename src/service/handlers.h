#pragma once
// The six MethodHandlers of sandbox.v2.Sandbox and the route table that holds them.
//
// Each handler decodes the request in the call's codec into its view (protobuf bytes are borrowed;
// JSON is read, re-encoded and decoded into the same view), runs the method body with its own
// reference to the shared service and encodes the response in the same codec. Decoding failures
// are invalid_argument ("failed to decode proto request: {}", "failed to decode JSON request: {}");
// a JSON request that cannot be re-read as a view is internal ("failed to re-encode for view: {}").

#include <memory>

#include "rpc/handler.h"
#include "service/service.h"
#include "wire/messages.h"

namespace sandbox::service {

// The route keys "sandbox.v2.Sandbox/{method}" in registration order: Execute (server streaming,
// flag 1), FetchFile, FetchDir, PutBytes, GetBytes, Health (unary, flag 0).
rpc::RouteTable make_routes(std::shared_ptr<const SandboxService> service);

// The body of Health: version, backend name and the configured ceilings (gpu 0).
wire::HealthResponse health(const SandboxService& service);

}  // namespace sandbox::service
