#pragma once
// The pool that runs the relay's blocking work (walks, hashing, upload pieces, deletions,
// download reads, shared documents' updates and states) off the asynchronous workers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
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

/// One of the pool's lanes, chosen by `key`: jobs posted to one lane run one at a time, in the
/// order they were posted, while other lanes' jobs run beside them.
boost::asio::any_io_executor blocking_lane(std::size_t key);

/// Runs `work` as `run_blocking` does, on the lane `blocking_lane(key)`.
template <class Job, class Work = std::decay_t<Job>, class Value = std::invoke_result_t<Work&>>
boost::asio::awaitable<Value> run_blocking_in_lane(std::size_t key, Job&& work);

namespace detail {

template <class Work, class Value, class Executor>
boost::asio::awaitable<Value> run_blocking_on(Executor executor, Work work) {
  static_assert(!std::is_void_v<Value>, "blocking jobs give a value");
  auto initiate = [](auto handler, Executor where, Work job) {
    auto guard = boost::asio::make_work_guard(handler);
    begin_blocking_job();
    boost::asio::post(
        where, [handler = std::move(handler), job = std::optional<Work>(std::move(job)),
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
      std::move(initiate), boost::asio::use_awaitable, std::move(executor), std::move(work));
}

}  // namespace detail

template <class Job, class Work, class Value>
boost::asio::awaitable<Value> run_blocking(Job&& work) {
  return detail::run_blocking_on<Work, Value>(blocking_pool().get_executor(),
                                              Work(std::forward<Job>(work)));
}

template <class Job, class Work, class Value>
boost::asio::awaitable<Value> run_blocking_in_lane(std::size_t key, Job&& work) {
  return detail::run_blocking_on<Work, Value>(blocking_lane(key), Work(std::forward<Job>(work)));
}

}  // namespace velmora
