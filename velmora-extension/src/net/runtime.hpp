#pragma once
// The network side's asynchronous runtime: one I/O context run by two worker threads named
// "velmora", and the gate through which other threads hand it work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
struct RuntimeGate {
  std::mutex mutex;
  bool open = true;
};

/// Posts `work` to `executor` unless the gate has closed; false when it was dropped.
bool post_through(RuntimeGate& gate, const boost::asio::any_io_executor& executor,
                  std::function<void()> work);

/// The runtime of one network handle.
struct NetRuntime {
  std::unique_ptr<boost::asio::io_context> io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<RuntimeGate> gate = std::make_shared<RuntimeGate>();
};

/// Worker threads of a network runtime.
inline constexpr int net_worker_count = 2;

/// Starts the I/O context and its workers, each named "velmora"; the system's text when a
/// thread can't be started (nothing is left running then).
Result<std::unique_ptr<NetRuntime>, std::string> start_net_runtime();

/// True on one of the runtime's worker threads.
bool on_runtime_worker(const NetRuntime& runtime);

/// Closes the gate, stops every task, joins the workers and destroys what the tasks still held
/// (their suspended coroutines), so nothing of the runtime runs after it returns. Called from a
/// worker it would wait for itself: that is a fatal error.
void shut_down_net_runtime(NetRuntime& runtime);

}  // namespace velmora
