/*
 * Tests the pieces execution relies on: choosing a command by script type, clamping resources and
 * the timeout to server ceilings, and deciding the network policy from a mode and an allow-list.
 * It also covers building the environment with proxy variables, turning a wait status into a
 * reason and exit code, pumping a pipe into the event channel, and killing a whole process group.
 * The pump and kill tests use real pipes, threads and forked processes, so blocking and end of
 * file behave as they would at run time.
 */
#include "service/execute.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "runtime/channel.h"
#include "service/run_task.h"

namespace sandbox::service {
namespace {

using namespace std::chrono_literals;
using wire::NetworkMode;

TEST(ExecuteSetup, CommandByScriptType) {
  // Only the Python type chooses the interpreter form. The interpreter name and the script pass
  // through unchanged.
  auto py = execute_command(wire::ScriptType::SCRIPT_TYPE_PYTHON, "python3", "print(1)");
  auto* interp = std::get_if<core::ExecCommand::Interpreter>(&py.value);
  ASSERT_NE(interp, nullptr);
  EXPECT_EQ(interp->interpreter, "python3");
  EXPECT_EQ(interp->script, "print(1)");
  // Unspecified, shell, and the unknown numbers 7 and -1 all fall back to running the text as a
  // shell script.
  for (auto t : {wire::ScriptTypeValue(wire::ScriptType::SCRIPT_TYPE_UNSPECIFIED),
                 wire::ScriptTypeValue(wire::ScriptType::SCRIPT_TYPE_SHELL), wire::ScriptTypeValue::from_number(7),
                 wire::ScriptTypeValue::from_number(-1)}) {
    auto c = execute_command(t, "python3", "echo");
    auto* sh = std::get_if<core::ExecCommand::Shell>(&c.value);
    ASSERT_NE(sh, nullptr) << t.number();
    EXPECT_EQ(sh->script, "echo");
  }
}

TEST(ExecuteSetup, EffectiveResources) {
  const uint64_t GiB = 1ull << 30;
  // The fields in order are memory 1 GiB, ephemeral storage 256 MiB, 4000 milli-CPU and 0 GPU, as
  // the results below show.
  core::ResourceLimits ceiling{GiB, 256ull << 20, 4000, 0};
  EXPECT_EQ(effective_resources(std::nullopt, ceiling), ceiling);
  // A request with every field unset also gets the ceiling unchanged.
  EXPECT_EQ(effective_resources(wire::ResourcesView{}, ceiling), ceiling);

  wire::ResourcesView r;
  r.memory_bytes = 0;
  r.cpu_milli = 1000;
  r.gpu = 2;
  // A memory request of 0 counts as unset and takes the ceiling. cpu 1000 is under 4000 and kept.
  // gpu 2 is granted even though the ceiling's gpu is 0, because a zero ceiling field does not
  // clamp.
  EXPECT_EQ(effective_resources(r, ceiling), (core::ResourceLimits{GiB, 256ull << 20, 1000, 2}));

  r = {};
  r.memory_bytes = 4 * GiB;  // above the ceiling
  r.ephemeral_storage_bytes = 1;
  r.cpu_milli = 9000;
  // Memory of 4 GiB is clamped to 1 GiB and cpu 9000 to 4000. Storage 1 is under its ceiling and
  // kept.
  EXPECT_EQ(effective_resources(r, ceiling), (core::ResourceLimits{GiB, 1, 4000, 0}));

  core::ResourceLimits unlimited{};
  r = {};
  r.memory_bytes = std::numeric_limits<uint64_t>::max();
  // With an all-zero ceiling nothing is clamped: the largest memory request passes, and the unset
  // cpu stays 0.
  EXPECT_EQ(effective_resources(r, unlimited).memory_bytes, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(effective_resources(r, unlimited).cpu_milli, 0u);
}

TEST(ExecuteSetup, EffectiveTimeout) {
  struct Case {
    double t;
    std::chrono::seconds max;
    uint64_t secs;
    uint32_t nanos;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto huge = std::chrono::seconds(std::numeric_limits<int64_t>::max());
  // NaN, infinities, negatives, zero and anything that rounds to 0 ns fall back to the maximum.
  // Larger values are clamped to the maximum, and a zero maximum yields zero. Otherwise the
  // seconds are split into whole seconds plus nanoseconds rounded to nearest, so 10.5 gives 10 s
  // and 500000000 ns.
  const Case cases[] = {
      {nan, 300s, 300, 0},
      {-5, 300s, 300, 0},
      {-0.0, 300s, 300, 0},
      {0, 300s, 300, 0},
      {1e-12, 300s, 300, 0},  // rounds to zero nanoseconds
      {10.5, 300s, 10, 500000000},
      {1000, 300s, 300, 0},
      {0.1, 300s, 0, 100000000},
      {6e-10, 300s, 0, 1},                // rounds up to one nanosecond
      {0.0009765625, 300s, 0, 976562},   // 976562.5 ns: tie goes to even
      {0.0029296875, 300s, 0, 2929688},  // 2929687.5 ns: tie goes to even
      {inf, 300s, 300, 0},
      {-inf, 300s, 300, 0},
      {1e300, 300s, 300, 0},
      {18446744073709551616.0, huge, static_cast<uint64_t>(huge.count()), 0},  // 2^64: too large
      {1e19, huge, static_cast<uint64_t>(huge.count()), 0},
      {9e15, huge, 9000000000000000, 0},
      {300, 0s, 0, 0},
  };
  for (const auto& c : cases) {
    // The failing input is printed with each mismatch, so a bad case can be found in the table.
    core::Timeout got = effective_timeout(c.t, c.max);
    EXPECT_EQ(got.secs, c.secs) << c.t;
    EXPECT_EQ(got.nanos, c.nanos) << c.t;
  }
}

TEST(ExecuteSetup, NetworkPolicyTable) {
  using K = core::NetworkPolicy::Kind;
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> some{"example.com"};
  const std::vector<std::string_view> bad{"*."};
  auto mode = [](NetworkMode m) { return wire::NetworkModeValue(m); };
  const std::string only = "network_allowlist is only valid with network_mode=ALLOWLIST";
  const std::string required = "network_mode=ALLOWLIST requires network_allowlist";

  // Forced: always blocked, the list is never parsed.
  for (auto m : {NetworkMode::NETWORK_MODE_OPEN, NetworkMode::NETWORK_MODE_ALLOWLIST, NetworkMode::NETWORK_MODE_BLOCKED,
                 NetworkMode::NETWORK_MODE_UNSPECIFIED}) {
    // A forced block ignores even an allow-list that would not parse.
    for (const auto* list : {&none, &bad}) {
      auto d = decide_network(true, mode(m), *list);
      ASSERT_TRUE(d) << static_cast<int>(m);
      EXPECT_EQ(d->policy.kind(), K::Blocked);
      // A blocked policy never carries a list for the proxy.
      EXPECT_FALSE(d->proxy_list);
    }
  }

  auto d = decide_network(false, mode(NetworkMode::NETWORK_MODE_OPEN), none);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->policy.kind(), K::Open);

  struct Refusal {
    wire::NetworkModeValue mode;
    const std::vector<std::string_view>* list;
    std::string message;
  };
  // Sending any list with a mode other than ALLOWLIST, including the unknown number 9, is
  // rejected. ALLOWLIST in turn needs a list that is present and parses.
  const Refusal refusals[] = {
      {mode(NetworkMode::NETWORK_MODE_OPEN), &some, only},
      {mode(NetworkMode::NETWORK_MODE_BLOCKED), &some, only},
      {mode(NetworkMode::NETWORK_MODE_UNSPECIFIED), &some, only},
      {wire::NetworkModeValue::from_number(9), &some, only},
      {mode(NetworkMode::NETWORK_MODE_ALLOWLIST), &none, required},
      {mode(NetworkMode::NETWORK_MODE_ALLOWLIST), &bad, "network_allowlist: bad wildcard pattern: \"*.\""},
  };
  for (const auto& r : refusals) {
    auto got = decide_network(false, r.mode, *r.list);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().code, rpc::ConnectCode::InvalidArgument);
    EXPECT_EQ(got.error().message, r.message);
  }

  // Without a list, blocked, unspecified and the unknown number 9 all result in a blocked policy.
  for (auto m : {mode(NetworkMode::NETWORK_MODE_BLOCKED), mode(NetworkMode::NETWORK_MODE_UNSPECIFIED),
                 wire::NetworkModeValue::from_number(9)}) {
    auto b = decide_network(false, m, none);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->policy.kind(), K::Blocked);
  }

  // An allow-list: the spec gets a copy, the proxy the parsed list itself.
  auto a = decide_network(false, mode(NetworkMode::NETWORK_MODE_ALLOWLIST), {"10.0.0.0/8", "*.example.com"});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->policy.kind(), K::AllowList);
  ASSERT_TRUE(a->proxy_list);
  // The proxy's list and the spec's list must hold equal entries.
  EXPECT_EQ(a->proxy_list->cidrs, a->policy.list()->cidrs);
  EXPECT_EQ(a->proxy_list->hosts, a->policy.list()->hosts);
  // The address range goes into cidrs and the wildcard host into hosts.
  EXPECT_EQ(a->proxy_list->cidrs.size(), 1u);
  EXPECT_EQ(a->proxy_list->hosts.size(), 1u);

  // A single blank entry is not an empty list; it parses to a list with no entries.
  auto blank = decide_network(false, mode(NetworkMode::NETWORK_MODE_ALLOWLIST), {" "});
  ASSERT_TRUE(blank);
  ASSERT_TRUE(blank->proxy_list);
  EXPECT_TRUE(blank->proxy_list->cidrs.empty());
  EXPECT_TRUE(blank->proxy_list->hosts.empty());
}

TEST(ExecuteSetup, EnvironmentAndProxyVariables) {
  // For a repeated key the later value wins, so A ends up as 3.
  auto env = build_environment({{"A", "1"}, {"B", "2"}, {"A", "3"}, {"HTTPS_PROXY", "http://mine:1"}});
  EXPECT_EQ(env.at("A"), "3");
  EXPECT_EQ(env.at("B"), "2");
  add_proxy_variables(env, "127.0.0.1:4567");
  // Proxy variables are only added where none is set, so the caller's HTTPS_PROXY is kept.
  EXPECT_EQ(env.at("HTTPS_PROXY"), "http://mine:1");
  for (const char* n : {"HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
    EXPECT_EQ(env.at(n), "http://127.0.0.1:4567") << n;
  }
  EXPECT_EQ(env.at("NO_PROXY"), "127.0.0.1,localhost");
  EXPECT_EQ(env.at("no_proxy"), "127.0.0.1,localhost");
  // The nine entries are A, B, the four proxy URL names, ALL_PROXY, NO_PROXY and no_proxy.
  EXPECT_EQ(env.size(), 9u);
}

TEST(RunTask, ExitReason) {
  // exit_reason decodes a raw wait status. 0 gives an empty reason and code 0, and 3 << 8 is a
  // normal exit with status 3.
  EXPECT_EQ(exit_reason(Result<int, int>(0)), (std::pair<std::string, int32_t>{"", 0}));
  EXPECT_EQ(exit_reason(Result<int, int>(3 << 8)),
            (std::pair<std::string, int32_t>{"Process exited with status: 3", 3}));
  // A signal death maps to 128 plus the signal: 9 gives 137. The core-dump flag 0x80 is ignored,
  // so SIGSEGV gives 139.
  EXPECT_EQ(exit_reason(Result<int, int>(SIGKILL)),
            (std::pair<std::string, int32_t>{"Process terminated by signal: 9", 137}));
  EXPECT_EQ(exit_reason(Result<int, int>(SIGSEGV | 0x80)),
            (std::pair<std::string, int32_t>{"Process terminated by signal: 11", 139}));
  // A failed wait gives its OS error text and code -1.
  EXPECT_EQ(exit_reason(Result<int, int>(unexpected(ECHILD))),
            (std::pair<std::string, int32_t>{"wait: No child processes (os error 10)", -1}));
  EXPECT_EQ(duration_debug(300s), "300s");
  // Zero is printed as 0ns, not 0s.
  EXPECT_EQ(duration_debug(0s), "0ns");
}

// A pipe whose write end the test keeps.
struct Pipe {
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends from surviving an exec. A plain fork still inherits them, which
    // the process-group test depends on.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = core::UniqueFd(fds[0]);
    write_end = core::UniqueFd(fds[1]);
  }
  core::UniqueFd read_end;
  core::UniqueFd write_end;
};

// Collects stdout chunks until the stream ends and records each chunk's size. std::get throws if
// any other event arrives.
std::string drain_channel(ExecuteEventStream& rx, std::vector<size_t>* sizes) {
  std::string all;
  for (;;) {
    auto p = rx.poll_recv([] {});
    if (p.state == ExecuteEventStream::State::End) return all;
    if (p.state == ExecuteEventStream::State::Pending) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto& chunk = std::get<wire::StdoutChunk>(p.item->value().event).data;
    sizes->push_back(chunk.size());
    all += chunk;
  }
}

TEST(RunTask, PumpSendsEveryReadAsOneChunkInOrder) {
  Pipe pipe;
  auto [tx, rx] = runtime::make_channel<ExecuteItem>(EVENT_CHANNEL_CAPACITY);
  std::string payload;
  // The 200000 bytes are written in pieces of up to 70000, so the pump sees reads of varying
  // sizes.
  for (int i = 0; i < 200000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  // The writer takes the raw descriptor through release() and closes it when done, which gives the
  // pump end of file.
  std::thread writer([&, fd = pipe.write_end.release()] {
    size_t off = 0;
    while (off < payload.size()) {
      size_t n = std::min<size_t>(70000, payload.size() - off);
      ssize_t w = ::write(fd, payload.data() + off, n);
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
    ::close(fd);
  });
  PumpStop stop;
  std::thread pump([&, s = std::move(tx), fd = std::move(pipe.read_end)]() mutable {
    // The arguments are: output enabled, the stdout kind, and a stop handle that nothing triggers
    // here.
    EXPECT_TRUE(pump_output(std::move(s), std::move(fd), true, OutputKind::Stdout, &stop));
  });
  std::vector<size_t> sizes;
  std::string got = drain_channel(rx, &sizes);
  writer.join();
  pump.join();
  EXPECT_EQ(got, payload);
  // Every chunk holds between 1 and OUTPUT_CHUNK_SIZE bytes, and together they rebuild the payload
  // in order.
  for (size_t n : sizes) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, OUTPUT_CHUNK_SIZE);
  }
}

TEST(RunTask, DisabledPumpClosesItsPipe) {
  Pipe pipe;
  auto [tx, rx] = runtime::make_channel<ExecuteItem>(EVENT_CHANNEL_CAPACITY);
  // When disabled, the pump closes the read end and sends nothing. With SIGPIPE ignored, writing
  // to the closed pipe returns EPIPE instead of raising a signal.
  EXPECT_TRUE(pump_output(std::move(tx), std::move(pipe.read_end), false, OutputKind::Stdout, nullptr));
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(pipe.write_end.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(rx.poll_recv([] {}).state, ExecuteEventStream::State::End);
}

TEST(RunTask, PumpEndsWhenTheReceiverGoesAwayOrWhenStopped) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    // Receiver gone while the pump waits for room: the blocked send fails, the pipe closes.
    Pipe pipe;
    // With capacity 1, the first chunk fills the channel and the second send blocks until the
    // receiver closes.
    auto [tx, rx] = runtime::make_channel<ExecuteItem>(1);
    std::thread pump([s = std::move(tx), fd = std::move(pipe.read_end)]() mutable {
      EXPECT_TRUE(pump_output(std::move(s), std::move(fd), true, OutputKind::Stderr, nullptr));
    });
    ASSERT_EQ(::write(pipe.write_end.get(), "one", 3), 3);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(pipe.write_end.get(), "two", 3), 3);
    std::this_thread::sleep_for(50ms);
    // Closing the receiver makes the blocked send fail. The pump then returns and closes its read
    // end, as the EPIPE below shows.
    rx.close();
    pump.join();
    EXPECT_EQ(::write(pipe.write_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  {
    // A writer that keeps the pipe open forever: only the stop ends the pump.
    Pipe pipe;
    auto [tx, rx] = runtime::make_channel<ExecuteItem>(EVENT_CHANNEL_CAPACITY);
    PumpStop stop;
    // Checks that the stop handle was set up before the pump uses it.
    ASSERT_TRUE(stop.valid());
    std::thread pump([&, s = std::move(tx), fd = std::move(pipe.read_end)]() mutable {
      EXPECT_TRUE(pump_output(std::move(s), std::move(fd), true, OutputKind::Stdout, &stop));
    });
    ASSERT_EQ(::write(pipe.write_end.get(), "early", 5), 5);
    std::this_thread::sleep_for(50ms);
    // The writer never closes, so stop() alone ends the pump, after "early" has already been
    // forwarded.
    stop.stop();
    pump.join();
    auto p = rx.poll_recv([] {});
    ASSERT_EQ(p.state, ExecuteEventStream::State::Item);
    EXPECT_EQ(std::get<wire::StdoutChunk>(p.item->value().event).data, "early");
    EXPECT_EQ(rx.poll_recv([] {}).state, ExecuteEventStream::State::End);
  }
}

TEST(RunTask, KillPgroupReachesTheWholeGroup) {
  // Leader and grandchild both hold the write end: end of file on the read end means both are gone.
  Pipe pipe;
  // The child makes itself leader of a new group and forks a grandchild. Both pause until killed
  // and inherit the pipe's write end.
  pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  // Once the parent drops its copy, only the leader and the grandchild hold the write end.
  pipe.write_end.reset();
  // The 50 ms pause lets the grandchild be forked into the group before the kill.
  std::this_thread::sleep_for(50ms);
  kill_pgroup(leader);
  int status = 0;
  // Only the leader can be reaped here, because the grandchild is not this process's child.
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  char c;
  // read returns 0 only when no process still holds the write end, which shows the grandchild died
  // as well.
  EXPECT_EQ(::read(pipe.read_end.get(), &c, 1), 0);
}

}  // namespace
}  // namespace sandbox::service
