#pragma once
// The four file-transfer methods as the handlers call them: the decoded request view in, the
// response encoded in the call's codec out, or the RpcError. Each unpacks its view, runs the body of
// file_methods.h / fetch.h and encodes the reply record.
//
// Every argument is taken by reference and must outlive the returned awaitable: the service lives
// for the process, the context and view in the handler's coroutine frame (the view borrows from the
// request body held there). The call context is not read.

#include "rpc/handler.h"
#include "runtime/asio.h"
#include "service/service.h"
#include "wire/views.h"

namespace sandbox::service {

asio::awaitable<rpc::UnaryResult> put_bytes(const SandboxService& service, const rpc::CallContext& context,
                                            const wire::PutBytesRequestView& request, rpc::RequestCodec codec);

asio::awaitable<rpc::UnaryResult> get_bytes(const SandboxService& service, const rpc::CallContext& context,
                                            const wire::GetBytesRequestView& request, rpc::RequestCodec codec);

asio::awaitable<rpc::UnaryResult> fetch_file(const SandboxService& service, const rpc::CallContext& context,
                                             const wire::FetchFileRequestView& request, rpc::RequestCodec codec);

asio::awaitable<rpc::UnaryResult> fetch_dir(const SandboxService& service, const rpc::CallContext& context,
                                            const wire::FetchDirRequestView& request, rpc::RequestCodec codec);

}  // namespace sandbox::service
