#pragma once
// The host's use of the runtime: one worker for the main context, one connection thread per
// processor, and a shutdown that also waits for the blocking pool's file jobs, whose results go
// back through the runtime's contexts.

#include <chrono>
#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "base/result.hpp"

namespace velmora {

/// Worker threads of the host's main context: one. It runs the host's own tasks (the console,
/// the status file, the LAN beacon, the tunnel, Google, the settings saver), the relay's
/// listener and its background work (watchdogs, the share watcher); nothing on it blocks (file
/// work runs on the blocking pool, HTTP requests and the credential store on threads of their
/// own).
inline constexpr unsigned host_worker_count = 1;

/// Connection threads of the host's runtime: one per processor the host may use (its affinity),
/// each running a context of its own. A connection lives on one of them from its accept to its
/// end, so its reads and writes never change threads (with several workers on one context every
/// read and write of a connection woke another worker, and on 8 processors a 256 MiB upload
/// took twice as long), while the room's peers are served in parallel.
unsigned host_connection_thread_count();

/// Starts the runtime with `host_worker_count` workers and `host_connection_thread_count`
/// connection threads, each named "velmora-host"; the system's text when a thread can't be
/// started.
Result<std::unique_ptr<Runtime>, std::string> start_host_runtime();

/// Stops every task and waits up to `limit` for the workers and the blocking pool's jobs; true
/// when all of them ended. Whatever is still busy after the limit keeps the runtime until the
/// end of the process.
bool shut_down_host_runtime(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit);

}  // namespace velmora
