#include "relay/blocking_pool.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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

// The lanes: each key's jobs, the first of them running or ready to start, the lanes whose
// first job may start in the order they became ready, and the threads that run them. A lane is
// in `ready`, or has its first job running, exactly while it has jobs; it goes once it has none.
struct Lanes {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<std::string, std::deque<std::function<void()>>> jobs;
  std::deque<std::string> ready;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

Lanes& lanes() {
  // Never destroyed, like the pool: its threads run until the process ends.
  static auto* made = new Lanes();
  return *made;
}

// One lane thread: starts the first job of the lane ready longest, then puts the lane back
// behind the others when it has more.
[[noreturn]] void run_lanes(Lanes& l) {
  std::unique_lock lock(l.mutex);
  while (true) {
    ++l.idle;
    l.wake.wait(lock, [&] { return !l.ready.empty(); });
    --l.idle;
    const std::string key = std::move(l.ready.front());
    l.ready.pop_front();
    std::function<void()> job = std::move(l.jobs.at(key).front());
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    auto lane = l.jobs.find(key);
    lane->second.pop_front();
    if (lane->second.empty()) {
      l.jobs.erase(lane);
    } else {
      l.ready.push_back(key);
      l.wake.notify_one();
    }
  }
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  // Deliberately leaked: joining the pool from a static destructor could wait on a job that
  // still holds relay state after main has returned.
  static auto* pool = new boost::asio::thread_pool(blocking_threads);
  return *pool;
}

namespace detail {

void post_to_lane(const std::string& key, std::function<void()> job) {
  Lanes& l = lanes();
  std::lock_guard lock(l.mutex);
  auto& queued = l.jobs[key];
  queued.push_back(std::move(job));
  if (queued.size() > 1) return;  // the lane's job before it runs, or waits to
  l.ready.push_back(key);
  // Each idle thread takes one ready lane; past them, a thread more.
  if (l.ready.size() > l.idle && l.threads < max_lane_threads) {
    ++l.threads;
    std::thread([&l] { run_lanes(l); }).detach();
  }
  l.wake.notify_one();
}

}  // namespace detail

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
