/*
 * Tests for the bounded channel. A Sender pushes items: try_send refuses when the channel is full,
 * while blocking_send and the coroutine send wait for room. The Receiver takes items with
 * poll_recv, which returns Item, Pending or End and can register a waker. The channel ends only
 * once every Sender copy is gone and all items are taken, and closing the receiver makes pending
 * and later sends fail.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sandbox::runtime {
namespace {

using namespace std::chrono_literals;

// Polls once with no waker and expects an item; -1 stands for no item.
int take(Receiver<int>& rx) {
  auto p = rx.poll_recv(nullptr);
  EXPECT_EQ(p.state, Receiver<int>::State::Item);
  return p.item.value_or(-1);
}

TEST(Channel, HoldsAtMostItsCapacityAndBlocksTheProducer) {
  auto [tx, rx] = make_channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(tx.try_send(a));
  EXPECT_TRUE(tx.try_send(b));
  EXPECT_FALSE(tx.try_send(c));  // full

  std::atomic<bool> sent{false};
  // The thread gets its own copy of the sender, so blocking_send can wait for room while the test
  // takes items from the other end.
  std::thread producer([&, t = tx]() mutable {
    EXPECT_TRUE(t.blocking_send(3));
    sent = true;
  });
  // The sleep gives the producer time to block; its send must still be waiting because both slots
  // are full.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // still waiting for room
  EXPECT_EQ(take(rx), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(take(rx), 2);
  EXPECT_EQ(take(rx), 3);
}

TEST(Channel, EndsAfterEverySenderIsGoneAndEveryItemTaken) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.blocking_send(1));
  tx.reset();
  EXPECT_TRUE(copy.blocking_send(2));
  EXPECT_EQ(take(rx), 1);
  EXPECT_EQ(rx.poll_recv(nullptr).state, Receiver<int>::State::Item);
  EXPECT_EQ(rx.poll_recv(nullptr).state, Receiver<int>::State::Pending);  // a sender is left
  bool woken = false;
  // With the channel empty the call returns Pending and keeps the waker, which the release of copy
  // then runs.
  rx.poll_recv([&] { woken = true; });
  copy.reset();
  EXPECT_TRUE(woken);  // the last sender leaving wakes the receiver
  EXPECT_EQ(rx.poll_recv(nullptr).state, Receiver<int>::State::End);
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneAndBlockedSendersAreReleased) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.blocking_send(1));
  std::atomic<int> result{-1};
  // The one slot is already used, so this send blocks until the receiver closes and then reports
  // false.
  std::thread producer([&, t = tx]() mutable { result = t.blocking_send(2) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  rx.close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(tx.blocking_send(3));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, WakerRunsWhenAnItemArrivesFromAnotherThread) {
  auto [tx, rx] = make_channel<int>(16);
  std::atomic<bool> woken{false};
  EXPECT_EQ(rx.poll_recv([&] { woken = true; }).state, Receiver<int>::State::Pending);
  // Moving the sender into the thread means it is destroyed there after sending, which is why End
  // follows the one item.
  std::thread([t = std::move(tx)]() mutable { t.blocking_send(42); }).join();
  EXPECT_TRUE(woken.load());
  EXPECT_EQ(take(rx), 42);
  EXPECT_EQ(rx.poll_recv(nullptr).state, Receiver<int>::State::End);
}

TEST(Channel, CoroutineSendAndReceiveKeepOrderUnderBackPressure) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  std::vector<int> got;
  auto producer = [](Sender<int> t) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(co_await t.send(i));
  };
  auto consumer = [&](Receiver<int> r) -> asio::awaitable<void> {
    while (auto v = co_await r.recv()) got.push_back(*v);
  };
  // The producer's sender is destroyed when its coroutine finishes, which ends the consumer's loop
  // and lets io.run return.
  asio::co_spawn(io, producer(std::move(tx)), asio::detached);
  asio::co_spawn(io, consumer(std::move(rx)), asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, CoroutineSenderWaitingForRoomFailsWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<bool> results;
  auto producer = [&](Sender<int> t) -> asio::awaitable<void> {
    results.push_back(co_await t.send(1));
    results.push_back(co_await t.send(2));  // waits: the channel is full
  };
  asio::co_spawn(io, producer(std::move(tx)), asio::detached);
  // run_for stops the context after 20 ms with the second send still suspended; restart is needed
  // before the context can run again.
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(results.size(), 1u);
  rx.close();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace sandbox::runtime
