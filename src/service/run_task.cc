#include "service/run_task.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <variant>

#include "log/log.h"
#include "runtime/blocking_pool.h"
#include "util/error.h"

namespace sandbox::service {
namespace {

__extension__ typedef unsigned __int128 u128;  // exact intermediate products

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "sandbox_server::service";

// A job on the blocking pool whose end a coroutine on `strand` can await with a deadline. The job
// runs to its end even when the handle is dropped. An exception inside the job (or a pool that
// cannot take it) ends the task with a join error text instead of a value.
template <class R>
class BlockingTask {
 public:
  using Outcome = Result<R, std::string>;

  template <class F>
  static BlockingTask start(const asio::any_io_executor& strand, F f) {
    BlockingTask task;
    task.s_ = std::make_shared<State>(strand);
    auto s = task.s_;
    try {
      runtime::BlockingPool::global().post([s, f = std::move(f)]() mutable { finish(s, run_caught(f)); });
    } catch (const std::exception& e) {
      finish(task.s_, unexpected(std::string("blocking task not started: ") + e.what()));
    }
    return task;
  }

  // True once the job has ended, false when `deadline` came first. The end is looked at before the
  // clock, so a job that has ended wins over a deadline that has passed too.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->outcome) co_return true;
      }
      if (Clock::now() >= deadline) co_return false;
      // The check above and this wait run in one step of the strand; finish() cancels the timer
      // from the same strand, so an end between them still wakes the wait.
      s_->timer.expires_at(deadline);
      boost::system::error_code ec;
      co_await s_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> wait() { (void)co_await wait_until(Clock::time_point::max()); }

  // The result; only after wait_until gave true.
  Outcome take() {
    std::lock_guard lock(s_->mu);
    return std::move(*s_->outcome);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    std::mutex mu;
    std::optional<Outcome> outcome;
    asio::steady_timer timer;
  };

  template <class F>
  static Outcome run_caught(F& f) {
    try {
      return Outcome(f());
    } catch (const std::exception& e) {
      return unexpected(std::string("blocking task failed: ") + e.what());
    } catch (...) {
      return unexpected(std::string("blocking task failed"));
    }
  }

  static void finish(const std::shared_ptr<State>& s, Outcome out) {
    {
      std::lock_guard lock(s->mu);
      if (s->outcome) return;
      s->outcome.emplace(std::move(out));
    }
    asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
  }

  std::shared_ptr<State> s_;
};

using PumpTask = BlockingTask<Status<int>>;

std::string_view command_label(const core::ExecCommand& command) {
  switch (command.value.index()) {
    case 0: return "python";
    case 1: return "shell";
    default: return "argv";
  }
}

// start + limit, or the far future when the limit is beyond the clock's range.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::seconds limit) {
  if (limit.count() <= 0) return start;
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (limit >= room) return Clock::time_point::max();
  return start + limit;
}

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Waits for both pumps until `bound`; past it, kills the group again (a process that left the child
// may still hold the pipes) and tells the pumps to stop, then waits for them: a pump blocked in a
// send ends once the client takes the item or goes away.
asio::awaitable<void> drain(PumpTask& out, PumpTask& err, Clock::time_point bound, const core::SpawnedChild& child,
                            const PumpStop* stop) {
  bool done = co_await out.wait_until(bound);
  if (done) done = co_await err.wait_until(bound);
  if (done) co_return;
  child.kill_process_group(SIGKILL);
  if (stop != nullptr) stop->stop();
  co_await out.wait();
  co_await err.wait();
}

// The run task's own record is released on the pool: removing a temporary directory is file I/O.
void release_on_pool(std::shared_ptr<core::SpawnedChild> child) {
  try {
    runtime::BlockingPool::global().post([c = std::move(child)]() mutable { c.reset(); });
  } catch (const std::exception&) {
    // The job was not taken: the record is released here instead.
  }
}

wire::ExecuteResponse termination_event(int32_t exit_code, std::string reason, uint64_t runtime_ms) {
  wire::Termination t;
  t.exit_code = exit_code;
  t.reason = std::move(reason);
  t.runtime_ms = runtime_ms;
  wire::ExecuteResponse r;
  r.event = std::move(t);
  return r;
}

asio::awaitable<std::optional<rpc::RpcError>> run_execution(core::ExecSpec spec, std::chrono::seconds limit,
                                                            std::shared_ptr<const core::IsolationBackend> backend,
                                                            ExecuteEventSender sender) {
  const Clock::time_point start = Clock::now();
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const std::string label(command_label(spec.command));
  const bool capture_stdout = spec.capture_stdout;
  const bool capture_stderr = spec.capture_stderr;

  auto spawn = BlockingTask<Result<core::SpawnedChild, core::BackendError>>::start(
      strand, [spec = std::move(spec), backend = std::move(backend)]() mutable {
        auto r = backend->spawn(spec);
        spec = core::ExecSpec{};
        backend.reset();
        return r;
      });
  co_await spawn.wait();
  auto spawned = spawn.take();
  if (!spawned) co_return rpc::internal_error("spawn join: " + spawned.error());
  if (!*spawned) co_return rpc::internal_error("spawn: " + spawned->error().text());

  auto child = std::make_shared<core::SpawnedChild>(std::move(spawned->value()));
  const pid_t pid = child->pid();
  core::UniqueFd stdout_pipe = child->take_stdout();
  core::UniqueFd stderr_pipe = child->take_stderr();

  auto stop_owner = std::make_shared<PumpStop>();
  const PumpStop* stop = stop_owner->valid() ? stop_owner.get() : nullptr;
  auto pump_out = PumpTask::start(strand, [s = sender, fd = std::move(stdout_pipe), capture_stdout, stop_owner,
                                           stop]() mutable {
    return pump_output(std::move(s), std::move(fd), capture_stdout, OutputKind::Stdout, stop);
  });
  auto pump_err = PumpTask::start(strand, [s = sender, fd = std::move(stderr_pipe), capture_stderr, stop_owner,
                                           stop]() mutable {
    return pump_output(std::move(s), std::move(fd), capture_stderr, OutputKind::Stderr, stop);
  });
  auto waiter = BlockingTask<Result<int, int>>::start(strand, [c = child]() mutable {
    Result<int, int> r = c->wait();
    c.reset();
    return r;
  });

  const Clock::time_point deadline = deadline_after(start, limit);
  std::string reason;
  int32_t exit_code = 0;
  if (co_await waiter.wait_until(deadline)) {
    auto waited = waiter.take();
    if (!waited) {
      release_on_pool(std::move(child));
      co_return rpc::internal_error("wait join: " + waited.error());
    }
    co_await drain(pump_out, pump_err, deadline, *child, stop);
    std::tie(reason, exit_code) = exit_reason(*waited);
  } else {
    SANDBOX_LOG(log::Level::Warn, kTarget, "execute timed out after " + duration_debug(limit) + "; SIGKILLing tree",
                log::text("label", label), log::num("pid", static_cast<int64_t>(pid)));
    kill_pgroup(pid);
    co_await drain(pump_out, pump_err, Clock::now() + OUTPUT_DRAIN_GRACE, *child, stop);
    u128 ms = static_cast<u128>(limit.count() < 0 ? 0 : limit.count()) * 1000u;
    reason = "Process killed due to timeout (" + u128_text(ms) + " ms)";
    exit_code = -1;
  }
  release_on_pool(std::move(child));

  auto elapsed = Clock::now() - start;
  uint64_t runtime_ms =
      elapsed.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  (void)co_await sender.send(ExecuteItem(termination_event(exit_code, std::move(reason), runtime_ms)));
  sender.reset();
  co_return std::nullopt;
}

asio::awaitable<void> run_task(core::ExecSpec spec, std::chrono::seconds limit, std::optional<proxy::ProxyHandle> proxy,
                               std::shared_ptr<const core::IsolationBackend> backend, ExecuteEventSender sender) {
  ExecuteEventSender second = sender;
  auto failed = co_await run_execution(std::move(spec), limit, std::move(backend), std::move(second));
  if (failed) (void)co_await sender.send(ExecuteItem(unexpected(std::move(*failed))));
  if (proxy) {
    // Stopping wakes the accept thread with a loopback connect: kept off the worker threads.
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    auto stopped = BlockingTask<Ok>::start(strand, [p = std::move(proxy)]() mutable {
      p.reset();
      return Ok{};
    });
    co_await stopped.wait();
  }
  sender.reset();
}

}  // namespace

void start_run_task(asio::any_io_executor executor, core::ExecSpec spec, std::chrono::seconds limit,
                    std::optional<proxy::ProxyHandle> proxy, std::shared_ptr<const core::IsolationBackend> backend,
                    ExecuteEventSender sender) {
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, run_task(std::move(spec), limit, std::move(proxy), std::move(backend), std::move(sender)),
                 asio::detached);
}

PumpStop::PumpStop() : fd_(::eventfd(0, EFD_CLOEXEC)) {}

void PumpStop::stop() const {
  uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Status<int> pump_output(ExecuteEventSender sender, core::UniqueFd pipe, bool enabled, OutputKind kind,
                        const PumpStop* stop) {
  if (!enabled || !pipe.valid()) return Ok{};  // the pipe, if any, closes on return
  auto buffer = std::make_unique<char[]>(OUTPUT_CHUNK_SIZE);
  for (;;) {
    if (stop != nullptr) {
      pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return unexpected(errno);
      }
      if (fds[1].revents != 0) return Ok{};
    }
    ssize_t n = ::read(pipe.get(), buffer.get(), OUTPUT_CHUNK_SIZE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) return Ok{};
    std::string data(buffer.get(), static_cast<size_t>(n));
    wire::ExecuteResponse event;
    if (kind == OutputKind::Stdout) {
      event.event = wire::StdoutChunk{std::move(data)};
    } else {
      event.event = wire::StderrChunk{std::move(data)};
    }
    if (!sender.blocking_send(ExecuteItem(std::move(event)))) return Ok{};
  }
}

void kill_pgroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) {
    int err = errno;
    SANDBOX_LOG(log::Level::Warn, kTarget, "kill_pgroup failed: " + os_error_text(err),
                log::num("pid", static_cast<int64_t>(pid)));
  }
}

std::pair<std::string, int32_t> exit_reason(const Result<int, int>& wait_result) {
  if (!wait_result) return {"wait: " + os_error_text(wait_result.error()), -1};
  int status = *wait_result;
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return {fmt::format("Process terminated by signal: {}", sig), 128 + sig};
  }
  int code = WEXITSTATUS(status);
  if (code != 0) return {fmt::format("Process exited with status: {}", code), code};
  return {std::string(), 0};
}

std::string duration_debug(std::chrono::seconds limit) {
  if (limit.count() <= 0) return "0ns";
  return fmt::format("{}s", limit.count());
}

}  // namespace sandbox::service
