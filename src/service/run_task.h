#pragma once
// The run task of one Execute call: spawns the child on the blocking pool, streams its output
// through two pumps, races the child's exit against the server's run-time limit, drains and
// queues the Termination event (or an error item), and stops the allow-list proxy last.
//
// Output pumps send with a blocking send on their own pool threads, so a slow client holds the
// child back through the channel's 16 items; once the client is gone every send fails at once and
// the pumps close their pipes. The wait for the pumps is bounded: after the child's exit by what is
// left of the limit, after a timeout kill by OUTPUT_DRAIN_GRACE; when the bound runs out the
// process group is killed again and the pumps are told to stop, so the termination always comes,
// after every output event that was queued.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/backend/backend.h"
#include "core/backend/fd.h"
#include "core/proxy/proxy.h"
#include "runtime/asio.h"
#include "service/event_stream.h"
#include "util/result.h"

namespace sandbox::service {

inline constexpr size_t OUTPUT_CHUNK_SIZE = 32768;
inline constexpr std::chrono::seconds OUTPUT_DRAIN_GRACE{2};

// Starts the run task on a strand of `executor` and returns at once; nothing waits for it.
void start_run_task(asio::any_io_executor executor, core::ExecSpec spec, std::chrono::seconds limit,
                    std::optional<proxy::ProxyHandle> proxy, std::shared_ptr<const core::IsolationBackend> backend,
                    ExecuteEventSender sender);

// Tells output pumps to stop reading; shared by the run task and its pumps. Thread-safe.
class PumpStop {
 public:
  PumpStop();  // aborts only if the kernel has no eventfd left; see valid()
  bool valid() const { return fd_.valid(); }
  void stop() const;
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

enum class OutputKind { Stdout, Stderr };

// Blocking. Reads the pipe in reads of up to OUTPUT_CHUNK_SIZE bytes and sends each read as one
// event until end of file, a failed read (its errno is returned), a failed send or `stop`. Closes
// the pipe in every case. Disabled or without a pipe it ends at once.
Status<int> pump_output(ExecuteEventSender sender, core::UniqueFd pipe, bool enabled, OutputKind kind,
                        const PumpStop* stop);

// SIGKILL to the process group `pid`; a failure is logged as WARN and otherwise ignored.
void kill_pgroup(pid_t pid);

// Reason text and exit code of a wait result (a raw wait status, or the wait's errno).
std::pair<std::string, int32_t> exit_reason(const Result<int, int>& wait_result);

// "300s" for whole seconds, "0ns" for zero: the limit as the timeout WARN shows it.
std::string duration_debug(std::chrono::seconds limit);

}  // namespace sandbox::service
