#pragma once
// The asynchronous runtime of both programs: one I/O context run by named worker threads, contexts
// of one thread each for connections when asked for, and the gate through which threads outside
// it hand it work. Both shut it down the same way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace velmora {

/// Lets threads that aren't the runtime's workers (the editor's, a file thread) post work into
/// the runtime only while it runs: once closed, posts are dropped instead of reaching a context
/// that is being torn down.
class RuntimeGate {
 public:
  /// Posts `work` to `executor` unless the gate has closed; false when it was dropped.
  bool post(const boost::asio::any_io_executor& executor, std::function<void()> work);
  /// Closes the gate for good; a post running now finishes first.
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
};

/// Counts the workers that have left the context's run loop, so a shutdown can wait for them
/// with a limit.
class WorkerExits {
 public:
  /// One worker has returned from its run loop.
  void note_exit();
  /// Waits until `count` workers have exited or `deadline` passes; true when they all did.
  bool wait_for(std::size_t count, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable exited_;
  std::size_t exits_ = 0;
};

using IoWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

/// An I/O context whose tasks can be destroyed apart from the context itself. A runtime of
/// several contexts destroys every context's tasks first and the contexts after that, so a task
/// that holds an object of another context (an outbox's channel, say) never outlives it.
struct RuntimeContext : boost::asio::io_context {
  using boost::asio::io_context::io_context;
  /// Destroys every task the context still holds; its services stay until it is destroyed.
  void destroy_tasks() { shutdown(); }
};

/// One runtime: the main context with the guard that keeps it running while idle, the
/// connection contexts (one thread each, none unless asked for) with theirs, and every worker.
/// Work placed on a connection context stays on its one thread: a connection that lives there
/// never hands its reads and writes from one thread to another, and needs no strand.
struct Runtime {
  std::unique_ptr<RuntimeContext> io;
  std::optional<IoWorkGuard> work;
  std::vector<std::unique_ptr<RuntimeContext>> connection_contexts;
  std::vector<IoWorkGuard> connection_work;
  std::vector<std::thread> workers;  ///< the main context's first, then one per connection context
  std::shared_ptr<RuntimeGate> gate = std::make_shared<RuntimeGate>();
  std::shared_ptr<WorkerExits> exits = std::make_shared<WorkerExits>();
};

/// No time limit for `shut_down_runtime`: it waits as long as the workers take.
inline constexpr auto no_shutdown_limit = std::chrono::steady_clock::duration::max();

/// Starts the main context with `workers` threads (at least one) and `connection_threads`
/// connection contexts of one thread each, every thread named `thread_name`; the system's text
/// when a thread can't be started (nothing is left running then).
Result<std::unique_ptr<Runtime>, std::string> start_runtime(unsigned workers,
                                                            const std::string& thread_name,
                                                            unsigned connection_threads = 0);

/// The executors of the connection contexts, in order; empty when the runtime has none.
std::vector<boost::asio::any_io_executor> connection_executors(const Runtime& runtime);

/// True on one of the runtime's worker threads.
bool on_runtime_worker(const Runtime& runtime);

/// Shuts the runtime down, in this order: closes the gate, stops every task, lets go of HTTP
/// requests still in flight, waits up to `limit` for the workers, then for `settle` (work
/// outside the runtime that still hands results back to it, given the same deadline), and
/// destroys the contexts with the tasks they still hold, on the calling thread: every context's
/// tasks first (the connection contexts', then the main one's), then the contexts, so no task
/// outlives an object it holds of another context. True when all of
/// it ended in time; otherwise busy workers are detached and the context is left to the end of
/// the process, since they still use it. Called from a worker it would wait for itself: that is
/// a fatal error.
bool shut_down_runtime(
    std::unique_ptr<Runtime> runtime, std::chrono::steady_clock::duration limit,
    const std::function<bool(std::chrono::steady_clock::time_point deadline)>& settle = {});

}  // namespace velmora
