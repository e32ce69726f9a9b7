/*
 * Drives start_run_task end to end on a two-thread io_context and checks the items it streams. A
 * spawn that fails or throws becomes one Internal error item. A real shell run gives stdout and
 * stderr chunks followed by one Termination. A zero time limit kills the child at once. The run
 * helper polls the channel until the stream ends, then releases the work guard and stops both
 * threads.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/backend/passthrough.h"
#include "runtime/channel.h"
#include "service/run_task.h"

namespace sandbox::service {
namespace {

using namespace std::chrono_literals;

// A backend whose spawn fails in a chosen way.
class FailingBackend final : public core::IsolationBackend {
 public:
  // throws chooses how spawn fails: by throwing an exception or by returning an invalid_spec
  // error.
  explicit FailingBackend(bool throws) : throws_(throws) {}
  core::BackendKind kind() const override { return core::BackendKind::None; }
  Status<core::BackendError> probe() const override { return Ok{}; }
  Result<core::SpawnedChild, core::BackendError> spawn(const core::ExecSpec&) const override {
    if (throws_) throw std::runtime_error("boom");
    return unexpected(core::BackendError::invalid_spec("argv is empty"));
  }

 private:
  bool throws_;
};

// Runs the run task on a small runtime and collects every item until the stream ends.
std::vector<ExecuteItem> run(core::ExecSpec spec, std::chrono::seconds limit,
                             std::shared_ptr<const core::IsolationBackend> backend) {
  // The guard keeps both run() calls from returning while the context is idle, before the task has
  // posted any work.
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  auto [tx, rx] = runtime::make_channel<ExecuteItem>(EVENT_CHANNEL_CAPACITY);
  start_run_task(io.get_executor(), std::move(spec), limit, std::nullopt, std::move(backend), std::move(tx));
  std::vector<ExecuteItem> items;
  // The polling loop gives up after 30 seconds, so a stream that never ends fails the test instead
  // of hanging it.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // The waker does nothing, because this loop polls with short sleeps instead of waiting to be
    // woken.
    auto p = rx.poll_recv([] {});
    if (p.state == ExecuteEventStream::State::End) break;
    if (p.state == ExecuteEventStream::State::Item) {
      items.push_back(std::move(*p.item));
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the stream did not end";
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Dropping the guard and stopping the context lets both run() calls return, so the threads can
  // be joined.
  guard.reset();
  io.stop();
  t1.join();
  t2.join();
  return items;
}

core::ExecSpec shell(std::string script, const std::string& dir) {
  core::ExecSpec spec;
  spec.working_dir = dir;
  spec.host_work_dir = dir;
  spec.command = core::ExecCommand{core::ExecCommand::Shell{std::move(script)}};
  // This 30-second timeout lives in the spec and is separate from the limit passed to run.
  spec.timeout = core::Timeout{30, 0};
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  return spec;
}

TEST(RunTaskStream, SpawnFailuresBecomeOneErrorItem) {
  struct Case {
    bool throws;
    std::string message;
  };
  for (const auto& c : {Case{false, "spawn: invalid spec: argv is empty"},
                        Case{true, "spawn join: blocking task failed: boom"}}) {
    auto items = run(shell("true", "/tmp"), 30s, std::make_shared<FailingBackend>(c.throws));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().code, rpc::ConnectCode::Internal);
    EXPECT_EQ(items[0].error().message, c.message);
  }
}

TEST(RunTaskStream, OutputThenTermination) {
  auto items = run(shell("printf out; printf err >&2; exit 4", "/tmp"), 30s,
                   std::make_shared<core::PassthroughBackend>());
  ASSERT_GE(items.size(), 3u);
  std::string out, err;
  // Every item except the last must be an output chunk. The condition i + 1 < size leaves the last
  // item for the Termination.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    ASSERT_TRUE(items[i]);
    if (auto* o = std::get_if<wire::StdoutChunk>(&items[i]->event)) out += o->data;
    if (auto* e = std::get_if<wire::StderrChunk>(&items[i]->event)) err += e->data;
  }
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
  ASSERT_TRUE(items.back());
  auto* t = std::get_if<wire::Termination>(&items.back()->event);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->exit_code, 4);
  EXPECT_EQ(t->reason, "Process exited with status: 4");
}

TEST(RunTaskStream, ZeroLimitKillsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto items = run(shell("sleep 30", "/tmp"), 0s, std::make_shared<core::PassthroughBackend>());
  // The child would sleep 30 s, so finishing well under 10 s shows the zero limit killed it rather
  // than waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The child prints nothing, so the Termination is the only item. It carries exit code -1 and the
  // limit shown as 0 ms.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  auto* t = std::get_if<wire::Termination>(&items[0]->event);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->exit_code, -1);
  EXPECT_EQ(t->reason, "Process killed due to timeout (0 ms)");
}

}  // namespace
}  // namespace sandbox::service
