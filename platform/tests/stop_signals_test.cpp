// The stop-signal watch: each SIGINT or SIGTERM reaches its callback on the watch's own thread,
// and the earlier handling is back once the watch is dropped.

#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread_name.hpp"

namespace velmora::platform {
namespace {

// What the callback saw: the name of the thread it ran on, once per call.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> threads;

  void note() {
    std::lock_guard lock(mutex);
    threads.push_back(current_thread_name());
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return threads.size() >= count; });
  }
};

TEST(StopSignalWatch, EachSignalCallsBackOnTheWatchThreadAndTheOldHandlingComesBack) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  Calls calls;
  {
    StopSignalWatch watch([&] { calls.note(); });
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(calls.wait_for(1));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(calls.wait_for(2));
  }
  EXPECT_EQ(calls.threads,
            (std::vector<std::string>{stop_signal_thread_name, stop_signal_thread_name}));
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // A watch can be made again once the first is gone.
  StopSignalWatch again([&] { calls.note(); });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(calls.wait_for(3));
}

}  // namespace
}  // namespace velmora::platform
