#pragma once
// Blocking work (an HTTP transfer, a credential-store call) on threads that a runtime owns: the
// coroutine that started it waits without blocking the runtime, and every such thread is joined
// when the runtime is destroyed, so none of them outlives it or the code that started it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace velmora {

/// What a job's thread and the coroutine waiting for it share.
struct ThreadJob {
  /// Set once the job is let go (its coroutine stopped waiting, or its runtime is stopping):
  /// the work should end soon; nobody waits for its result any more.
  std::atomic<bool> abort{false};
};

/// Why a job gave no result.
enum class ThreadJobFailure {
  NoThread,   ///< the system refused a thread; the work never ran
  Cancelled,  ///< the coroutine's wait was cancelled first
};
struct ThreadJobError {
  ThreadJobFailure kind = ThreadJobFailure::NoThread;
  std::string detail;  ///< the system's text for NoThread
};

/// "couldn't start a thread: {}" or "cancelled".
std::string describe(const ThreadJobError& error);

/// Runs `work` on a new thread of the coroutine's runtime and resumes the coroutine when it has
/// returned; the work hands its result over through what it captured. `on_abort` runs once when
/// the job is let go before its work returned, on the thread that lets it go; it must not block
/// (it can cancel a blocking call that the work is in).
boost::asio::awaitable<Result<void, ThreadJobError>> run_thread_job(
    std::function<void(ThreadJob&)> work, std::function<void()> on_abort = {});

/// Lets go every job started from `runtime` without waiting: their threads never touch it again
/// and a coroutine still waiting for one is resumed by nothing but the runtime's end. Call it
/// once the runtime has stopped, before destroying it; destroying it does the same first.
void let_go_thread_jobs(boost::asio::execution_context& runtime);

/// Lets go every job started from `runtime` and waits for their threads to end (an aborted HTTP
/// transfer ends within about a second). Destroying the runtime does this too.
void join_thread_jobs(boost::asio::execution_context& runtime);

}  // namespace velmora
