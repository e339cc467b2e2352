#pragma once
// The host's use of the runtime: one worker, and a shutdown that also waits for the blocking
// pool's file jobs, whose results go back through the runtime's context.

#include <chrono>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "base/result.hpp"

namespace velmora {

/// Worker threads of the host's runtime: one. Nothing on it blocks (file work runs on the
/// blocking pool, HTTP requests and the credential store on threads of their own), and the
/// relay's work for each message is small next to a hand-off between threads: with a worker per
/// processor every read and write of a connection woke another worker, and on 8 processors a
/// 256 MiB upload took twice as long, a download of 10,000 small files four times as long.
inline constexpr unsigned host_worker_count = 1;

/// Starts the runtime with `host_worker_count` workers, each named "velmora-host"; the system's
/// text when a thread can't be started.
Result<std::unique_ptr<Runtime>, std::string> start_host_runtime();

/// Stops every task and waits up to `limit` for the workers and the blocking pool's jobs; true
/// when all of them ended. Whatever is still busy after the limit keeps the runtime until the
/// end of the process.
bool shut_down_host_runtime(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit);

}  // namespace velmora
