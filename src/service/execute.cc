/*
 * Turns a decoded Execute request into a running execution. It validates the input and merges the
 * requested limits, working directory, network mode and timeout with the server's ceilings. When
 * needed it starts an allow-list proxy, then hands the finished ExecSpec and the sending end of a
 * fresh event channel to the run task. Every validation refusal is returned before the proxy
 * starts or the channel exists. SessionInfo is queued as the first event before the run task can
 * send anything. The helpers above execute only compute values, apart from the warning that
 * decide_network logs.
 */
#include "service/execute.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/proxy/proxy.h"
#include "log/log.h"
#include "runtime/channel.h"
#include "service/paths.h"
#include "service/run_task.h"
#include "util/utf8.h"

namespace sandbox::service {
namespace {

// A 128-bit unsigned integer lets the 53-bit mantissa times 10^9, and the shifts in
// exact_duration, proceed without overflow.
__extension__ typedef unsigned __int128 u128;  // exact intermediate products

constexpr std::string_view kTarget = "sandbox_server::service";
constexpr std::string_view kOnlyWithAllowlist = "network_allowlist is only valid with network_mode=ALLOWLIST";
constexpr std::string_view kAllowlistRequired = "network_mode=ALLOWLIST requires network_allowlist";

// Zero means "unset" on either side. Requested 0 against ceiling 512 gives 512; requested 256
// against ceiling 0 gives 256; 256 against 512 gives 256; both 0 stays 0.
template <class T>
T pick(T requested, T ceiling) {
  if (requested == 0) return ceiling;
  if (ceiling == 0) return requested;
  return requested < ceiling ? requested : ceiling;
}

// Nanoseconds of a finite, non-negative double below 2^64, rounded to nearest with ties to even,
// computed exactly: the value is m * 2^e with an integer m of at most 53 bits.
std::optional<core::Timeout> exact_duration(double t) {
  // Written as a negated comparison so that NaN fails too, not only 2^64 and above.
  if (!(t < 18446744073709551616.0)) return std::nullopt;  // 2^64 and +inf
  if (t == 0) return core::Timeout{};
  int exp = 0;
  double frac = std::frexp(t, &exp);  // t = frac * 2^exp, frac in [0.5, 1)
  // Scaling frac by 2^53 gives an exact integer, because a double holds 53 significant bits.
  // Example: t = 1.5 gives frac 0.75 and exp 1, so m = 3 * 2^51 and e = -52.
  auto m = static_cast<u128>(std::ldexp(frac, 53));
  int e = exp - 53;  // t = m * 2^e exactly
  if (e >= 0) {
    // A whole number of seconds (t >= 2^53).
    return core::Timeout{static_cast<uint64_t>(m << e), 0};
  }
  // Multiplying before shifting keeps every bit. For 1.5 s, scaled = 3 * 2^51 * 10^9, and the
  // shift by 52 gives q = 1,500,000,000 with rem 0, so the result is {1, 500000000}.
  u128 scaled = m * 1000000000u;  // < 2^83
  int shift = -e;
  u128 ns;
  // A 128-bit shift by 128 or more is undefined. Since scaled < 2^83, any shift above 83 already
  // rounds to 0, so cutting off at 127 changes no result.
  if (shift >= 127) {
    ns = 0;  // far below half a nanosecond
  } else {
    u128 q = scaled >> shift;
    u128 rem = scaled - (q << shift);
    u128 half = static_cast<u128>(1) << (shift - 1);
    // Round half to even: q goes up when the dropped bits exceed half a nanosecond, or equal it
    // while q is odd.
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;
    ns = q;
  }
  return core::Timeout{static_cast<uint64_t>(ns / 1000000000u), static_cast<uint32_t>(ns % 1000000000u)};
}

// A negative count clamps to zero seconds.
core::Timeout from_seconds(std::chrono::seconds s) {
  return core::Timeout{s.count() < 0 ? 0 : static_cast<uint64_t>(s.count()), 0};
}

// Compares lexicographically on (secs, nanos); every Timeout built in this file keeps nanos below
// 10^9, so this matches real duration order.
bool shorter(const core::Timeout& a, const core::Timeout& b) {
  return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
}

}  // namespace

// Only the exact PYTHON value selects the interpreter; the script text is moved into the command,
// not copied.
core::ExecCommand execute_command(wire::ScriptTypeValue script_type, std::string_view python, std::string script) {
  if (script_type == wire::ScriptType::SCRIPT_TYPE_PYTHON) {
    return core::ExecCommand{core::ExecCommand::Interpreter{std::string(python), std::move(script)}};
  }
  return core::ExecCommand{core::ExecCommand::Shell{std::move(script)}};
}

core::ResourceLimits effective_resources(const std::optional<wire::ResourcesView>& requested,
                                         const core::ResourceLimits& ceiling) {
  if (!requested) return ceiling;
  core::ResourceLimits out;
  out.memory_bytes = pick(requested->memory_bytes, ceiling.memory_bytes);
  out.ephemeral_storage_bytes = pick(requested->ephemeral_storage_bytes, ceiling.ephemeral_storage_bytes);
  out.cpu_milli = pick(requested->cpu_milli, ceiling.cpu_milli);
  out.gpu = pick(requested->gpu, ceiling.gpu);
  return out;
}

Result<proxy::AllowList, rpc::RpcError> allowlist_error_to_rpc(Result<proxy::AllowList, proxy::AllowListError> parsed) {
  if (!parsed) return unexpected(rpc::invalid_argument("network_allowlist: " + parsed.error().message()));
  return std::move(*parsed);
}

// Only the cidrs and hosts members are copied into the new list.
proxy::AllowList clone_allow_list(const proxy::AllowList& list) {
  proxy::AllowList copy;
  copy.cidrs = list.cidrs;
  copy.hosts = list.hosts;
  return copy;
}

Result<NetworkDecision, rpc::RpcError> decide_network(bool force_no_network, wire::NetworkModeValue mode_value,
                                                      const std::vector<std::string_view>& allowlist) {
  using wire::NetworkMode;
  // An unknown enum number falls to UNSPECIFIED and reaches the default branch: blocked without an
  // allow-list, refused with one.
  NetworkMode mode = mode_value.known() ? mode_value.value() : NetworkMode::NETWORK_MODE_UNSPECIFIED;
  bool wants_network = mode == NetworkMode::NETWORK_MODE_OPEN || mode == NetworkMode::NETWORK_MODE_ALLOWLIST;
  // Under force_no_network the allow-list is neither checked nor parsed, so even a malformed list
  // yields the blocked default.
  if (force_no_network) {
    if (wants_network) {
      SANDBOX_LOG(log::Level::Warn, kTarget,
                  "ignoring network_mode / network_allowlist \xE2\x80\x94 server has --force-no-network set");
    }
    return NetworkDecision{};
  }
  bool empty = allowlist.empty();
  switch (mode) {
    case NetworkMode::NETWORK_MODE_OPEN:
      if (!empty) return unexpected(rpc::invalid_argument(std::string(kOnlyWithAllowlist)));
      return NetworkDecision{core::NetworkPolicy::open(), std::nullopt};
    case NetworkMode::NETWORK_MODE_ALLOWLIST: {
      if (empty) return unexpected(rpc::invalid_argument(std::string(kAllowlistRequired)));
      // The views are copied into owned strings because parse_allow_list takes a vector of
      // strings.
      std::vector<std::string> entries(allowlist.begin(), allowlist.end());
      auto parsed = allowlist_error_to_rpc(proxy::parse_allow_list(entries));
      if (!parsed) return unexpected(std::move(parsed).error());
      // The parsed list leaves in two forms: a shared const clone inside the policy for the spec,
      // and the list itself in proxy_list for the proxy to take.
      auto copy = std::make_shared<const proxy::AllowList>(clone_allow_list(*parsed));
      return NetworkDecision{core::NetworkPolicy::allow_list(std::move(copy)), std::move(*parsed)};
    }
    default:
      if (!empty) return unexpected(rpc::invalid_argument(std::string(kOnlyWithAllowlist)));
      return NetworkDecision{};
  }
}

std::map<std::string, std::string> build_environment(
    const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  std::map<std::string, std::string> env;
  // The map keeps names sorted, so the request's order matters only for deciding which value wins.
  for (const auto& [name, value] : entries) env.insert_or_assign(std::string(name), std::string(value));
  return env;
}

void add_proxy_variables(std::map<std::string, std::string>& env, std::string_view proxy_addr_text) {
  std::string url = "http://" + std::string(proxy_addr_text);
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
    env.try_emplace(name, url);
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) env.try_emplace(name, "127.0.0.1,localhost");
}

core::Timeout effective_timeout(double timeout_s, std::chrono::seconds max_runtime) {
  core::Timeout limit = from_seconds(max_runtime);
  // Examples: 10.25 with max_runtime 300 s gives {10, 250000000}; 1e30 fails exact_duration and
  // gives {300, 0}; NaN and -5 become 0 and so also give {300, 0}.
  double t = (std::isnan(timeout_s) || timeout_s < 0 || std::signbit(timeout_s)) ? 0.0 : timeout_s;
  std::optional<core::Timeout> d = exact_duration(t);
  if (!d || (d->secs == 0 && d->nanos == 0)) return limit;
  return shorter(*d, limit) ? *d : limit;
}

wire::ExecuteResponse session_info_event(wire::SessionInfo info) {
  wire::ExecuteResponse r;
  r.event = std::move(info);
  return r;
}

asio::awaitable<Result<ExecuteEventStream, rpc::RpcError>> execute(std::shared_ptr<const SandboxService> service,
                                                                     const rpc::CallContext&,
                                                                     wire::DecodedRequest<wire::ExecuteRequestView> request) {
  const wire::ExecuteRequestView& req = request.view;
  const ServerConfig& config = service->config;

  // The input is checked before any other setup, so an invalid script is refused with nothing
  // built.
  if (!is_valid_utf8(req.input)) co_return unexpected(rpc::invalid_argument("input is not valid utf-8"));
  core::ExecCommand command = execute_command(req.script_type, config.python, std::string(req.input));
  core::ResourceLimits limits = effective_resources(req.resources, config.resource_ceiling);

  // resolve_working_dir reports a plain message, which becomes invalid_argument here.
  auto working_dir = resolve_working_dir(req.working_dir, config.work_dir);
  if (!working_dir) co_return unexpected(rpc::invalid_argument(std::move(working_dir).error()));

  auto network = decide_network(config.force_no_network, req.network_mode, req.network_allowlist);
  if (!network) co_return unexpected(std::move(network).error());

  std::map<std::string, std::string> env = build_environment(req.env);

  std::optional<proxy::ProxyHandle> proxy;
  // Only an ALLOWLIST decision carries proxy_list. The proxy's local address is known only after
  // it starts, so its variables are added after build_environment.
  if (network->proxy_list) {
    auto started = proxy::start_proxy(std::move(*network->proxy_list));
    if (!started) co_return unexpected(rpc::internal_error("start allow-list proxy: " + started.error().message()));
    add_proxy_variables(env, started->local_addr_text());
    // The handle is kept in an optional that is passed to the run task together with the spec.
    proxy.emplace(std::move(*started));
  }

  core::ExecSpec spec;
  spec.working_dir = std::move(*working_dir);
  spec.host_work_dir = config.work_dir;
  spec.command = std::move(command);
  spec.network = std::move(network->policy);
  // The per-request timeout is capped by max_runtime, which is also passed to start_run_task on
  // its own.
  spec.timeout = effective_timeout(req.timeout_s, config.max_runtime);
  spec.env = std::move(env);
  spec.limits = limits;
  spec.capture_stdout = req.stream_stdout;
  spec.capture_stderr = req.stream_stderr;

  wire::SessionInfo info;
  info.version = std::string(SERVER_VERSION);
  info.backend = std::string(service->backend_name());
  // SessionInfo reports the limits after merging with the ceiling, not the raw request.
  wire::Resources resources;
  resources.cpu_milli = limits.cpu_milli;
  resources.memory_bytes = limits.memory_bytes;
  resources.gpu = limits.gpu;
  resources.ephemeral_storage_bytes = limits.ephemeral_storage_bytes;
  info.resources = std::move(resources);

  auto [sender, receiver] = runtime::make_channel<ExecuteItem>(EVENT_CHANNEL_CAPACITY);
  // A failed first send is reported as Canceled and no run task is started; the proxy handle, if
  // any, goes out of scope with this frame.
  if (!co_await sender.send(ExecuteItem(session_info_event(std::move(info))))) {
    co_return unexpected(rpc::RpcError{rpc::ConnectCode::Canceled, "client disconnected before stream start"});
  }

  auto executor = co_await asio::this_coro::executor;
  // start_run_task is not awaited and takes the sender, so every event after SessionInfo comes
  // from the run task; the receiver returned here is the stream's only reading end.
  start_run_task(executor, std::move(spec), config.max_runtime, std::move(proxy), service->backend, std::move(sender));
  co_return std::move(receiver);
}

}  // namespace sandbox::service
