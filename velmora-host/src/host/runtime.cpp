/*
 * Starts and stops the host's runtime with its fixed worker count and one connection thread per
 * usable processor. Shutdown also drains the blocking pool.
 */
#include "host/runtime.hpp"

#include "platform/processors.hpp"
#include "relay/blocking_pool.hpp"

namespace velmora {

unsigned host_connection_thread_count() {
  return platform::usable_processor_count();
}

Result<std::unique_ptr<Runtime>, std::string> start_host_runtime() {
  return start_runtime(host_worker_count, "velmora-host", host_connection_thread_count());
}

bool shut_down_host_runtime(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit) {
  return shut_down_runtime(
      std::move(runtime), limit, [](std::chrono::steady_clock::time_point deadline) {
        // Turns shut_down_runtime's absolute deadline into the time left for the blocking jobs, so
        // both waits share one limit.
        return wait_for_blocking_jobs(deadline - std::chrono::steady_clock::now());
      });
}

}  // namespace velmora
