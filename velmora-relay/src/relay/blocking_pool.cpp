#include "relay/blocking_pool.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velmora {
namespace {

// Enough threads that one long hash doesn't hold up other peers' downloads.
constexpr std::size_t blocking_threads = 4;

struct JobCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

JobCount& job_count() {
  static auto* count = new JobCount();
  return *count;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  // Deliberately leaked: joining the pool from a static destructor could wait on a job that
  // still holds relay state after main has returned.
  static auto* pool = new boost::asio::thread_pool(blocking_threads);
  return *pool;
}

void begin_blocking_job() {
  auto& count = job_count();
  std::lock_guard lock(count.mutex);
  ++count.running;
}

void end_blocking_job() {
  auto& count = job_count();
  std::lock_guard lock(count.mutex);
  if (--count.running == 0) count.idle.notify_all();
}

std::size_t blocking_jobs_in_flight() {
  auto& count = job_count();
  std::lock_guard lock(count.mutex);
  return count.running;
}

void wait_for_blocking_jobs() {
  auto& count = job_count();
  std::unique_lock lock(count.mutex);
  count.idle.wait(lock, [&] { return count.running == 0; });
}

bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit) {
  auto& count = job_count();
  std::unique_lock lock(count.mutex);
  return count.idle.wait_for(lock, limit, [&] { return count.running == 0; });
}

}  // namespace velmora
