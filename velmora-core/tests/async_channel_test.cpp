// The bounded channel and the wake-ups under it: senders wait for room and are woken by the
// receiver's take, threads and coroutines alike; the runtime's shutdown; work raced against a
// time limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "async/channel.hpp"
#include "async/coro.hpp"
#include "async/runtime.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound is 8 and the third argument weighs each string by its length, so the 100-character
// item alone is over the bound; the test expects an empty channel to take it anyway.
TEST(Channel, AnEmptyChannelTakesAnyItemAndAFullOneHoldsTheSenderUntilATake) {
  ChannelReceiver<std::string> receiver(8, nullptr, [](const std::string& s) { return s.size(); });
  auto sender = receiver.sender();
  std::string huge(100, 'x');
  ASSERT_TRUE(sender.send_blocking(huge));  // over the bound, but the channel was empty
  std::string next = "abc";
  std::promise<bool> sent;
  // With 100 already held against a bound of 8, this send of "abc" has to wait; the promise lets
  // the main thread see whether and when it returned.
  std::thread waiting([&] { sent.set_value(sender.send_blocking(next)); });
  auto outcome = sent.get_future();
  // The sender waits while the big item fills the channel...
  EXPECT_EQ(outcome.wait_for(0ms), std::future_status::timeout);
  // A deadline of now means no waiting: the item is already there, so the receive gives it at
  // once.
  std::optional<std::string> got;
  ASSERT_EQ(receiver.receive_blocking(Clock::now(), got), Received::Item);
  EXPECT_EQ(got->size(), 100u);
  // ...and is woken by the take.
  EXPECT_TRUE(outcome.get());
  // Joined before the test goes on, so the thread no longer refers to `next` or the promise.
  waiting.join();
  // Cleared so the next check can only see what the second receive wrote.
  got.reset();
  ASSERT_EQ(receiver.receive_blocking(Clock::now(), got), Received::Item);
  EXPECT_EQ(*got, "abc");
}

// Bound 1, yet push takes both items without waiting; `copy` keeps a sender alive, so an empty
// channel gives Timeout rather than Closed until that copy also goes.
TEST(Channel, PushNeverWaitsAndTheLastSendersEndClosesTheChannel) {
  ChannelReceiver<int> receiver(1, nullptr);
  auto sender = receiver.sender();
  EXPECT_TRUE(sender.push(1));
  EXPECT_TRUE(sender.push(2));  // beyond the bound
  auto copy = sender;
  sender.reset();
  std::optional<int> got;
  EXPECT_EQ(receiver.receive_blocking(Clock::now(), got), Received::Item);
  got.reset();
  EXPECT_EQ(receiver.receive_blocking(Clock::now(), got), Received::Item);
  EXPECT_EQ(receiver.receive_blocking(Clock::now(), got), Received::Timeout);
  copy.reset();
  // With no sender left, even an endless deadline returns at once with Closed.
  EXPECT_EQ(receiver.receive_blocking(Clock::time_point::max(), got), Received::Closed);
}

TEST(Channel, AReceiverThatGoesReleasesAWaitingSenderWithItsItem) {
  // Held in an optional so the receiver can be destroyed mid-test while its sender and the waiting
  // thread still live.
  std::optional<ChannelReceiver<std::string>> receiver(std::in_place, 1, nullptr);
  auto sender = receiver->sender();
  std::string first = "a";
  ASSERT_TRUE(sender.send_blocking(first));
  std::string second = "b";
  std::promise<bool> sent;
  std::thread waiting([&] { sent.set_value(sender.send_blocking(second)); });
  auto outcome = sent.get_future();
  EXPECT_EQ(outcome.wait_for(0ms), std::future_status::timeout);
  // Dropping the receiver wakes the blocked sender: its send reports false, `second` keeps its
  // text, and later pushes fail.
  receiver.reset();
  EXPECT_FALSE(outcome.get());
  waiting.join();
  EXPECT_EQ(second, "b");  // left as it was
  EXPECT_FALSE(sender.push("c"));
}

// Both coroutines share one strand and the bound is 1, so the sender can be at most one item ahead
// and the two must take turns; resetting the sender closes the channel, which ends the receiver's
// loop and lets io.run return.
TEST(Channel, ACoroutineSenderWaitsForRoomAndACoroutineReceiverForItems) {
  net::io_context io;
  auto strand = net::make_strand(io);
  ChannelReceiver<int> receiver(1, nullptr);
  auto sender = receiver.sender();
  std::vector<int> got;
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          int item = i;
          EXPECT_TRUE(co_await sender.send(item));
        }
        sender.reset();
      },
      net::detached);
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        while (true) {
          std::optional<int> item;
          if (co_await receiver.receive(Clock::time_point::max(), item) != Received::Item) break;
          got.push_back(*item);
        }
      },
      net::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A poke ends even an endless wait with Poked, and only once: the next receive, with a deadline of
// now, times out.
TEST(Channel, APokeEndsTheReceiversWaitOnce) {
  ChannelReceiver<int> receiver(1, nullptr);
  auto sender = receiver.sender();
  receiver.channel()->poke();
  std::optional<int> got;
  EXPECT_EQ(receiver.receive_blocking(Clock::time_point::max(), got), Received::Poked);
  EXPECT_EQ(receiver.receive_blocking(Clock::now(), got), Received::Timeout);
}

// The epoch is read before notify, so a wait given that old epoch returns Changed at once; given
// the current epoch, nothing is new and it times out after 1 ms.
TEST(Signal, AChangeBetweenTheLookAndTheWaitIsNotMissed) {
  Signal signal;
  const auto seen = signal.epoch();
  signal.notify();
  EXPECT_EQ(signal.wait_blocking(seen, Clock::time_point::max()), Woken::Changed);
  EXPECT_EQ(signal.wait_blocking(signal.epoch(), Clock::now() + 1ms), Woken::Timeout);
}

TEST(Within, GivesTheWorksResultOrNoneWhenTheLimitComesFirst) {
  net::io_context io;
  // The outer optional shows the coroutine got that far; the inner one is within's own result.
  std::optional<std::optional<int>> quick, slow, unbounded;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        quick = co_await within(10s, []() -> net::awaitable<int> { co_return 7; }());
        // The longest limit there is runs to the clock's end, without overflowing on the way.
        unbounded =
            co_await within(Clock::duration::max(), []() -> net::awaitable<int> { co_return 9; }());
        // The 1 ms limit comes long before the 10 s sleep, so the result is none; io.run only
        // returns once nothing is left on the context.
        slow = co_await within(1ms, []() -> net::awaitable<int> {
          co_await sleep_for(10s);
          co_return 8;
        }());
      },
      net::detached);
  io.run();
  ASSERT_TRUE(quick && slow && unbounded);
  EXPECT_EQ(*quick, 7);
  EXPECT_EQ(*unbounded, 9);
  EXPECT_EQ(*slow, std::nullopt);
}

// Two threads; posting through the gate works while the runtime runs and is refused after
// shutdown, and shutdown with no limit still returns true despite the endless sleep.
TEST(Runtime, ShutdownEndsEveryTaskAndClosesTheGate) {
  auto runtime = start_runtime(2, "velmora-test");
  ASSERT_TRUE(runtime);
  auto gate = (*runtime)->gate;
  auto executor = (*runtime)->io->get_executor();
  std::atomic<bool> ran = false;
  EXPECT_TRUE(gate->post(executor, [&] { ran = true; }));
  // A task that never ends on its own.
  net::co_spawn(*(*runtime)->io, sleep_for(Clock::duration::max()), net::detached);
  EXPECT_TRUE(shut_down_runtime(std::move(*runtime), no_shutdown_limit));
  EXPECT_FALSE(gate->post(executor, [] {}));
}

TEST(Runtime, EachConnectionContextRunsOnOneThreadOfItsOwn) {
  // One main thread plus two connection contexts, hence three workers.
  auto runtime = start_runtime(1, "velmora-test", 2);
  ASSERT_TRUE(runtime);
  const auto executors = connection_executors(**runtime);
  ASSERT_EQ(executors.size(), 2u);
  EXPECT_EQ((*runtime)->workers.size(), 3u);
  // Where each context's posts ran: always the same thread for one context, another for each.
  auto thread_of = [](const net::any_io_executor& executor) {
    std::set<std::thread::id> seen;
    for (int i = 0; i < 20; ++i) {
      std::promise<std::thread::id> ran;
      net::post(executor, [&] { ran.set_value(std::this_thread::get_id()); });
      seen.insert(ran.get_future().get());
    }
    EXPECT_EQ(seen.size(), 1u);
    return *seen.begin();
  };
  const auto main_thread = thread_of((*runtime)->io->get_executor());
  const auto first = thread_of(executors[0]);
  const auto second = thread_of(executors[1]);
  EXPECT_NE(first, second);
  EXPECT_NE(first, main_thread);
  EXPECT_NE(second, main_thread);
  EXPECT_TRUE(shut_down_runtime(std::move(*runtime), no_shutdown_limit));
}

TEST(Runtime, TasksHoldingObjectsOfAnotherContextAreDestroyedBeforeAnyContext) {
  auto runtime = start_runtime(1, "velmora-test", 2);
  ASSERT_TRUE(runtime);
  const auto executors = connection_executors(**runtime);
  // Each task waits for ever on an object made on another context, so that whichever order
  // the contexts went in, one would outlive what its task holds (the sanitizers would say).
  auto wait_on = [](std::shared_ptr<net::steady_timer> timer) -> net::awaitable<void> {
    timer->expires_at(Clock::time_point::max());
    co_await timer->async_wait(use_tuple);
  };
  // Each timer is made on one context and awaited from another, in a ring over all three.
  net::co_spawn(executors[0],
                wait_on(std::make_shared<net::steady_timer>((*runtime)->io->get_executor())),
                net::detached);
  net::co_spawn(*(*runtime)->io, wait_on(std::make_shared<net::steady_timer>(executors[1])),
                net::detached);
  net::co_spawn(executors[1], wait_on(std::make_shared<net::steady_timer>(executors[0])),
                net::detached);
  EXPECT_TRUE(shut_down_runtime(std::move(*runtime), no_shutdown_limit));
}

}  // namespace
}  // namespace velmora
