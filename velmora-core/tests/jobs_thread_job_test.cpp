// Blocking work on threads that a runtime owns: the result comes back, a job is let go and its
// thread joined when the runtime goes, and a thread that can't be started is an error value.

#include "jobs/thread_job.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "http/http_client.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(ThreadJob, TheWorkRunsOnAThreadOfItsOwnAndItsResultComesBack) {
  asio::io_context io;
  std::optional<Result<void, ThreadJobError>> ran;
  int answer = 0;
  std::thread::id worker;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto value = std::make_shared<int>(0);
        // Named before the wait: GCC mishandles such temporaries inside a co_await expression.
        std::function<void(ThreadJob&)> work = [value, &worker](ThreadJob&) {
          worker = std::this_thread::get_id();
          *value = 42;
        };
        std::function<void()> no_hook;
        ran = co_await run_thread_job(std::move(work), std::move(no_hook));
        answer = *value;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(answer, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(ThreadJob, ARuntimeThatGoesAbortsItsJobsAndJoinsTheirThreads) {
  std::thread([] {}).join();  // ThreadSanitizer's own thread comes with the first one
  const int before = thread_count();
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool aborted = false;
  bool work_ended = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::function<void(ThreadJob&)> work = [&](ThreadJob&) {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            changed.wait(lock, [&] { return aborted; });  // a call that only a cancel ends
            work_ended = true;
          };
          std::function<void()> on_abort = [&] {
            std::lock_guard lock(mutex);
            aborted = true;
            changed.notify_all();
          };
          (void)co_await run_thread_job(std::move(work), std::move(on_abort));
          ADD_FAILURE() << "a job let go never resumes its coroutine";
        },
        asio::detached);
    io.poll();  // the coroutine starts the job and waits
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }  // the runtime goes while the job blocks
  std::lock_guard lock(mutex);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(work_ended);
  EXPECT_EQ(thread_count(), before);
}

// Runs a job and a request in a process that runs as another user allowed no more processes
// than it has, so the system refuses every new thread; the exit code tells how they failed.
[[noreturn]] void start_without_threads() {
  asio::io_context io;
  std::optional<Result<void, ThreadJobError>> ran;
  std::optional<Result<HttpResponse, HttpError>> fetched;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::function<void(ThreadJob&)> work = [](ThreadJob&) { std::_Exit(3); };
        std::function<void()> no_hook;
        ran = co_await run_thread_job(std::move(work), std::move(no_hook));
        HttpClientOptions options;
        std::string url = "http://127.0.0.1:1/x";
        fetched = co_await async_http_get(std::move(options), std::move(url));
      },
      asio::detached);
  rlimit one{};
  one.rlim_cur = one.rlim_max = 1;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0) {
    std::_Exit(2);
  }
  io.run();
  if (!ran || *ran || ran->error().kind != ThreadJobFailure::NoThread) std::_Exit(1);
  if (!fetched || *fetched) std::_Exit(1);
  std::fprintf(stderr, "%s\n%s\n", describe(ran->error()).c_str(),
               describe(fetched->error()).c_str());
  std::_Exit(0);
}

TEST(ThreadJobDeathTest, AThreadThatCantBeStartedIsAnErrorValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_without_threads(), ::testing::ExitedWithCode(0),
              "couldn't start a thread: .+\nrequest to http://127.0.0.1:1/x failed: couldn't "
              "start a thread: ");
}

}  // namespace
}  // namespace velmora
