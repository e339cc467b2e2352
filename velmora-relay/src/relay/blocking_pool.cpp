#include "relay/blocking_pool.hpp"

#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace velmora {
namespace {

// Enough threads that one long hash doesn't hold up other peers' downloads.
constexpr std::size_t blocking_threads = 4;
// Lanes for jobs that must run in order (each shared document's): enough that two busy
// documents rarely share one.
constexpr std::size_t blocking_lanes = 64;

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

boost::asio::any_io_executor blocking_lane(std::size_t key) {
  using Lane = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  // Made once with the pool and, like it, never destroyed.
  static auto* lanes = [] {
    auto* made = new std::vector<Lane>();
    for (std::size_t i = 0; i < blocking_lanes; ++i) {
      made->push_back(boost::asio::make_strand(blocking_pool().get_executor()));
    }
    return made;
  }();
  return (*lanes)[key % blocking_lanes];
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
