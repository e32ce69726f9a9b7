#include "service/execute.h"

namespace sandbox::service {

asio::awaitable<Result<ExecuteEventStream, rpc::RpcError>> execute(std::shared_ptr<const SandboxService>,
                                                                     const rpc::CallContext&,
                                                                     wire::DecodedRequest<wire::ExecuteRequestView>) {
  co_return unexpected(rpc::RpcError{rpc::ConnectCode::Unimplemented, "sandbox.v2.Sandbox.Execute is not implemented"});
}

}  // namespace sandbox::service
