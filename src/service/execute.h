#pragma once
// The body of Execute: checks the request, sets the execution up, queues the SessionInfo event and
// starts the run task; returns the event stream, or the RpcError that refused the request (then
// nothing was started).

#include <memory>

#include "rpc/error.h"
#include "rpc/handler.h"
#include "runtime/asio.h"
#include "service/event_stream.h"
#include "service/service.h"
#include "util/result.h"
#include "wire/request.h"

namespace sandbox::service {

asio::awaitable<Result<ExecuteEventStream, rpc::RpcError>> execute(std::shared_ptr<const SandboxService> service,
                                                                     const rpc::CallContext& context,
                                                                     wire::DecodedRequest<wire::ExecuteRequestView> request);

}  // namespace sandbox::service
