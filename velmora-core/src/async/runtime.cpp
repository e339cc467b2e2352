#include "async/runtime.hpp"

#include <boost/asio/post.hpp>

#include <system_error>

#include "base/fatal.hpp"
#include "http/http_client.hpp"
#include "platform/thread_name.hpp"

namespace velmora {

bool RuntimeGate::post(const boost::asio::any_io_executor& executor, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  boost::asio::post(executor, std::move(work));
  return true;
}

void RuntimeGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void WorkerExits::note_exit() {
  std::lock_guard lock(mutex_);
  ++exits_;
  exited_.notify_all();
}

bool WorkerExits::wait_for(std::size_t count, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto all_exited = [&] { return exits_ >= count; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    exited_.wait(lock, all_exited);
    return true;
  }
  return exited_.wait_until(lock, deadline, all_exited);
}

namespace {

void start_worker(Runtime& runtime, boost::asio::io_context& io, const std::string& thread_name) {
  runtime.workers.emplace_back([io = &io, exits = runtime.exits, thread_name] {
    platform::set_current_thread_name(thread_name);
    io->run();
    exits->note_exit();
  });
}

}  // namespace

Result<std::unique_ptr<Runtime>, std::string> start_runtime(unsigned workers,
                                                            const std::string& thread_name,
                                                            unsigned connection_threads) {
  auto runtime = std::make_unique<Runtime>();
  runtime->io = std::make_unique<RuntimeContext>(static_cast<int>(workers));
  runtime->work.emplace(runtime->io->get_executor());
  for (unsigned i = 0; i < connection_threads; ++i) {
    // Told that one thread runs it, the context never tries to wake another for new work.
    runtime->connection_contexts.push_back(std::make_unique<RuntimeContext>(1));
    runtime->connection_work.emplace_back(runtime->connection_contexts.back()->get_executor());
  }
  try {
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
      start_worker(*runtime, *runtime->io, thread_name);
    }
    for (auto& context : runtime->connection_contexts) {
      start_worker(*runtime, *context, thread_name);
    }
  } catch (const std::system_error& error) {
    (void)shut_down_runtime(std::move(runtime), no_shutdown_limit);
    return unexpected(std::string(error.what()));
  }
  return runtime;
}

namespace {

// Runtimes whose shutdown ran out of time: a detached worker or late work still uses them, so
// they stay, reachable from here, until the process ends. The list itself is never destroyed,
// since those workers may outlive the static destructors.
void keep_to_process_end(std::unique_ptr<Runtime> runtime) {
  static auto* const mutex = new std::mutex;
  static auto* const kept = new std::vector<std::unique_ptr<Runtime>>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(runtime));
}

}  // namespace

std::vector<boost::asio::any_io_executor> connection_executors(const Runtime& runtime) {
  std::vector<boost::asio::any_io_executor> executors;
  for (const auto& context : runtime.connection_contexts) {
    executors.push_back(context->get_executor());
  }
  return executors;
}

bool on_runtime_worker(const Runtime& runtime) {
  const auto self = std::this_thread::get_id();
  for (const auto& worker : runtime.workers) {
    if (worker.get_id() == self) return true;
  }
  return false;
}

bool shut_down_runtime(
    std::unique_ptr<Runtime> runtime, std::chrono::steady_clock::duration limit,
    const std::function<bool(std::chrono::steady_clock::time_point deadline)>& settle) {
  if (on_runtime_worker(*runtime)) fatal("runtime stopped from its own worker");
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  runtime->gate->close();
  runtime->work.reset();
  runtime->connection_work.clear();
  runtime->io->stop();
  for (auto& context : runtime->connection_contexts) context->stop();
  // A request that ends from here on leaves the context alone.
  let_go_http_requests(*runtime->io);
  if (!runtime->exits->wait_for(runtime->workers.size(), deadline)) {
    for (auto& worker : runtime->workers) worker.detach();
    keep_to_process_end(std::move(runtime));  // a busy worker still uses it
    return false;
  }
  for (auto& worker : runtime->workers) worker.join();
  runtime->workers.clear();
  if (settle && !settle(deadline)) {
    keep_to_process_end(std::move(runtime));  // late work still hands results to the context
    return false;
  }
  // Suspended tasks are destroyed, here, on the calling thread: every context's before any
  // context goes.
  for (auto& context : runtime->connection_contexts) context->destroy_tasks();
  runtime->io->destroy_tasks();
  runtime->connection_contexts.clear();
  runtime->io.reset();
  return true;
}

}  // namespace velmora
