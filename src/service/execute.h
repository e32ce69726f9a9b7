#pragma once
// The body of Execute: checks the request, sets the execution up, queues the SessionInfo event and
// starts the run task; returns the event stream, or the RpcError that refused the request (then
// nothing was started and nothing is left running).
//
// The steps that decide something without side effects are exposed for tests.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend/types.h"
#include "core/proxy/allow_list.h"
#include "rpc/error.h"
#include "rpc/handler.h"
#include "runtime/asio.h"
#include "service/event_stream.h"
#include "service/service.h"
#include "util/result.h"
#include "wire/messages.h"
#include "wire/request.h"
#include "wire/views.h"

namespace sandbox::service {

// Awaits nothing but the first send. Runs on a runtime worker thread; the run task it starts runs
// on its own strand of the same executor and is never waited for.
asio::awaitable<Result<ExecuteEventStream, rpc::RpcError>> execute(std::shared_ptr<const SandboxService> service,
                                                                     const rpc::CallContext& context,
                                                                     wire::DecodedRequest<wire::ExecuteRequestView> request);

// Interpreter with `python` for SCRIPT_TYPE_PYTHON, Shell for every other value (unknown numbers too).
core::ExecCommand execute_command(wire::ScriptTypeValue script_type, std::string_view python, std::string script);

// Per value: requested 0 takes the ceiling, a ceiling of 0 takes the request, otherwise the smaller.
// Without a request the ceilings stand as they are.
core::ResourceLimits effective_resources(const std::optional<wire::ResourcesView>& requested,
                                         const core::ResourceLimits& ceiling);

// The network decision: the policy for the spec and, for an allow-list, the parsed list the proxy
// takes over. Logs the WARN when force_no_network overrides a request for network.
struct NetworkDecision {
  core::NetworkPolicy policy = core::NetworkPolicy::blocked();
  std::optional<proxy::AllowList> proxy_list;
};
Result<NetworkDecision, rpc::RpcError> decide_network(bool force_no_network, wire::NetworkModeValue mode,
                                                      const std::vector<std::string_view>& allowlist);

// "network_allowlist: " and the parse error, as invalid_argument.
Result<proxy::AllowList, rpc::RpcError> allowlist_error_to_rpc(Result<proxy::AllowList, proxy::AllowListError> parsed);
proxy::AllowList clone_allow_list(const proxy::AllowList& list);

// The request's entries in order; a repeated name keeps its last value.
std::map<std::string, std::string> build_environment(
    const std::vector<std::pair<std::string_view, std::string_view>>& entries);

// The seven proxy variables, each set only where `env` does not hold the name yet.
void add_proxy_variables(std::map<std::string, std::string>& env, std::string_view proxy_addr_text);

// timeout_s made a duration (NaN and negatives as 0, rounded to the nanosecond, ties to even); zero
// and values too large for a duration give max_runtime, others at most max_runtime.
core::Timeout effective_timeout(double timeout_s, std::chrono::seconds max_runtime);

wire::ExecuteResponse session_info_event(wire::SessionInfo info);

}  // namespace sandbox::service
