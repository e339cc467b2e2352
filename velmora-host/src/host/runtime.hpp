#pragma once
// The host's use of the runtime: a worker per processor, and a shutdown that also waits for the
// blocking pool's file jobs, whose results go back through the runtime's context.

#include <chrono>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "base/result.hpp"

namespace velmora {

/// Starts one worker thread per processor (at least two), each named "velmora-host"; the
/// system's text when a thread can't be started.
Result<std::unique_ptr<Runtime>, std::string> start_host_runtime();

/// Stops every task and waits up to `limit` for the workers and the blocking pool's jobs; true
/// when all of them ended. Whatever is still busy after the limit keeps the runtime until the
/// end of the process.
bool shut_down_host_runtime(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit);

}  // namespace velmora
