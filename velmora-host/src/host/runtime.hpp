#pragma once
// The host's asynchronous runtime: one I/O context run by a pool of worker threads.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {

struct Runtime {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable stopped_cv;
  std::size_t stopped = 0;
};

/// Starts one worker thread per processor (at least two).
std::unique_ptr<Runtime> start_runtime();

/// Stops every task and waits up to `limit` for the workers; true when all of them ended. Workers
/// still busy after the limit are left to the end of the process, and so is the runtime.
bool shut_down_runtime(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit);

}  // namespace velmora
