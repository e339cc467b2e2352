// Shutting the runtime down while a file job still runs on the blocking pool: the job's result
// goes back through the runtime's context, which must still be there when it does.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/runtime.hpp"
#include "relay/blocking_pool.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Starts a job that sleeps for `length` and waits until it is running.
void start_slow_job(Runtime& runtime, std::chrono::milliseconds length,
                    std::atomic<bool>& started) {
  boost::asio::co_spawn(
      *runtime.io,
      [length, &started]() -> boost::asio::awaitable<void> {
        auto job = [length, &started] {
          started = true;
          std::this_thread::sleep_for(length);
          return 1;
        };
        co_await run_blocking(std::move(job));
      },
      boost::asio::detached);
  while (!started) std::this_thread::sleep_for(1ms);
}

TEST(Runtime, TheHostHasAConnectionThreadForEachProcessorItMayUse) {
  auto runtime = start_host_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(connection_executors(**runtime).size(), host_connection_thread_count());
  EXPECT_EQ((*runtime)->workers.size(), host_worker_count + host_connection_thread_count());
  EXPECT_TRUE(shut_down_host_runtime(std::move(*runtime), 5000ms));
}

TEST(Runtime, ShutdownWaitsForARunningFileJobWithinItsLimit) {
  auto runtime = start_host_runtime();
  ASSERT_TRUE(runtime);
  std::atomic<bool> started = false;
  start_slow_job(**runtime, 200ms, started);
  EXPECT_TRUE(shut_down_host_runtime(std::move(*runtime), 5000ms));
  EXPECT_EQ(blocking_jobs_in_flight(), 0u);
}

TEST(Runtime, AJobOutlastingTheLimitLeavesTheContextAliveForIt) {
  auto runtime = start_host_runtime();
  ASSERT_TRUE(runtime);
  std::atomic<bool> started = false;
  start_slow_job(**runtime, 400ms, started);
  EXPECT_FALSE(shut_down_host_runtime(std::move(*runtime), 50ms));
  wait_for_blocking_jobs();  // the job hands its result to the kept context without a crash
  EXPECT_EQ(blocking_jobs_in_flight(), 0u);
}

}  // namespace
}  // namespace velmora
