#pragma once
// The pool that runs the relay's blocking work (walks, hashing, upload pieces, deletions,
// download reads) off the asynchronous workers, and the lanes that run the shared documents'
// updates and states beside it.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora {

/// The process's pool for blocking file work; it is never destroyed, so a job may outlive main.
boost::asio::thread_pool& blocking_pool();

/// Counts a job in before it is posted to the pool.
void begin_blocking_job();
/// Counts a job out once its result has been handed to the waiting executor.
void end_blocking_job();
/// Jobs started and not yet done.
std::size_t blocking_jobs_in_flight();
/// Waits until no blocking job is running or about to hand over its result. Call after the
/// executors that started jobs have stopped (tests do, before they free their io_context).
void wait_for_blocking_jobs();
/// The same, for at most `limit`; false when a job is still running then.
bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit);

/// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
/// The job can't be cancelled: once started it runs to its end and its result is delivered.
/// Pass a named job (`co_await run_blocking(std::move(job))`): GCC 12 may destroy a temporary
/// made inside a co_await expression twice.
template <class Job, class Work = std::decay_t<Job>, class Value = std::invoke_result_t<Work&>>
boost::asio::awaitable<Value> run_blocking(Job&& work);

/// Runs `work` as `run_blocking` does, in the lane of `key` (a shared document's path): one lane
/// for each key, exactly (no two keys ever share one), whose jobs run one at a time in the order
/// they were posted. Lanes run on threads of their own, not the pool's, one for each lane with
/// a job to start as long as there are at most `max_lane_threads`: each of the room's people has
/// at most one such job at a time (its reader waits for it), so a lane's job never waits for
/// another lane's, however long that one takes.
template <class Job, class Work = std::decay_t<Job>, class Value = std::invoke_result_t<Work&>>
boost::asio::awaitable<Value> run_blocking_in_lane(std::string key, Job&& work);

/// Most threads the lanes run on: twice the room's people, so that a person's job that outlasts
/// its connection and its comeback's don't wait either.
inline constexpr std::size_t max_lane_threads = 64;

namespace detail {

template <class Work, class Value, class Post>
boost::asio::awaitable<Value> run_blocking_with(Post post, Work work) {
  static_assert(!std::is_void_v<Value>, "blocking jobs give a value");
  auto initiate = [](auto handler, Post where, Work job) {
    auto guard = boost::asio::make_work_guard(handler);
    begin_blocking_job();
    where([handler = std::move(handler), job = std::optional<Work>(std::move(job)),
           guard = std::optional(std::move(guard))]() mutable {
      Value value = (*job)();
      job.reset();  // whatever the job holds is let go before it counts as done
      boost::asio::post(guard->get_executor(),
                        [handler = std::move(handler), value = std::move(value)]() mutable {
                          std::move(handler)(std::move(value));
                        });
      // The waiting executor's context may be freed once the job counts as done, so no copy
      // of the executor (a strand holds its context's service) outlives the count.
      guard.reset();
      end_blocking_job();
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Value)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(post), std::move(work));
}

/// Queues `job` in the lane of `key`, starting a thread for it when every one is busy.
void post_to_lane(const std::string& key, std::function<void()> job);

}  // namespace detail

template <class Job, class Work, class Value>
boost::asio::awaitable<Value> run_blocking(Job&& work) {
  auto post = [executor = blocking_pool().get_executor()](auto task) {
    boost::asio::post(executor, std::move(task));
  };
  return detail::run_blocking_with<Work, Value>(std::move(post), Work(std::forward<Job>(work)));
}

template <class Job, class Work, class Value>
boost::asio::awaitable<Value> run_blocking_in_lane(std::string key, Job&& work) {
  auto post = [key = std::move(key)](auto task) {
    // A lane keeps its jobs as copyable functions; the task, which holds the waiting handler,
    // can only be moved.
    auto held = std::make_shared<decltype(task)>(std::move(task));
    detail::post_to_lane(key, [held] { (*held)(); });
  };
  return detail::run_blocking_with<Work, Value>(std::move(post), Work(std::forward<Job>(work)));
}

}  // namespace velmora
