/*
 * Owns the network I/O context. start_net_runtime builds it with a work guard, so run() doesn't
 * return while idle, and starts the workers. shut_down_net_runtime closes the gate, releases the
 * guard, stops the context and joins the workers, then destroys the context. Other threads reach
 * the context only through post_through.
 */
#include "net/runtime.hpp"

#include <boost/asio/post.hpp>

#include <system_error>

#include "base/fatal.hpp"
#include "jobs/thread_job.hpp"
#include "platform/thread_name.hpp"

namespace velmora {

bool post_through(RuntimeGate& gate, const boost::asio::any_io_executor& executor,
                  std::function<void()> work) {
  // Posting under the gate's mutex means shutdown's close, which takes the same mutex, comes
  // wholly before or wholly after any post, never between the check and the post.
  std::lock_guard lock(gate.mutex);
  if (!gate.open) return false;
  boost::asio::post(executor, std::move(work));
  return true;
}

Result<std::unique_ptr<NetRuntime>, std::string> start_net_runtime() {
  auto runtime = std::make_unique<NetRuntime>();
  runtime->io = std::make_unique<boost::asio::io_context>(net_worker_count);
  runtime->work.emplace(runtime->io->get_executor());
  try {
    for (int i = 0; i < net_worker_count; ++i) {
      runtime->workers.emplace_back([io = runtime->io.get()] {
        platform::set_current_thread_name("velmora");
        io->run();
      });
    }
  } catch (const std::system_error& error) {
    // A failed thread start throws. Shutting down here joins the workers already started, from the
    // creating thread, so nothing is left running.
    shut_down_net_runtime(*runtime);
    return unexpected(std::string(error.what()));
  }
  return runtime;
}

bool on_runtime_worker(const NetRuntime& runtime) {
  const auto self = std::this_thread::get_id();
  for (const auto& worker : runtime.workers) {
    if (worker.get_id() == self) return true;
  }
  return false;
}

void shut_down_net_runtime(NetRuntime& runtime) {
  if (on_runtime_worker(runtime)) fatal("network runtime stopped from its own worker");
  {
    std::lock_guard lock(runtime.gate->mutex);
    runtime.gate->open = false;
  }
  runtime.work.reset();
  if (runtime.io) runtime.io->stop();
  for (auto& worker : runtime.workers) {
    if (worker.joinable()) worker.join();
  }
  runtime.workers.clear();
  // Requests and credential-store calls still in flight are cancelled, and their threads end
  // before the context goes.
  if (runtime.io) join_thread_jobs(*runtime.io);
  // Suspended tasks are destroyed with the context, here, on the releasing thread.
  runtime.io.reset();
}

}  // namespace velmora
