#include "host/runtime.hpp"

#include "http/http_client.hpp"
#include "relay/blocking_pool.hpp"

#include <algorithm>

namespace velmora {

std::unique_ptr<Runtime> start_runtime() {
  auto runtime = std::make_unique<Runtime>();
  runtime->work.emplace(runtime->io.get_executor());
  auto count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    runtime->workers.emplace_back([rt = runtime.get()] {
      rt->io.run();
      std::lock_guard lock(rt->mutex);
      ++rt->stopped;
      rt->stopped_cv.notify_all();
    });
  }
  return runtime;
}

bool shut_down_runtime(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  runtime->work.reset();
  runtime->io.stop();
  // A request thread that ends from here on leaves the runtime alone.
  let_go_http_requests(runtime->io);
  bool all_stopped = false;
  {
    std::unique_lock lock(runtime->mutex);
    all_stopped = runtime->stopped_cv.wait_for(
        lock, limit, [&] { return runtime->stopped == runtime->workers.size(); });
  }
  if (!all_stopped) {
    for (auto& worker : runtime->workers) worker.detach();
    runtime.release();  // a busy worker still uses it; the process end reclaims it
    return false;
  }
  for (auto& worker : runtime->workers) worker.join();
  // A file job on the blocking pool hands its result back through this context when it ends,
  // so the context has to outlive every job that may still be running.
  if (!wait_for_blocking_jobs(deadline - std::chrono::steady_clock::now())) {
    runtime.release();  // the process end reclaims it
    return false;
  }
  return true;
}

}  // namespace velmora
