#include "jobs/thread_job.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

namespace asio = boost::asio;

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One job, shared by its thread, its waiting coroutine and the runtime's list of jobs.
struct PendingJob {
  std::mutex mutex;
  ThreadJob job;
  std::function<void()> on_abort;
  bool finished = false;        // the work has returned
  DoneChannel* done = nullptr;  // the waiting coroutine's channel; null once it has gone
};

// Cuts the job off from its coroutine and aborts its work: from here on its thread touches only
// its own record.
void let_go(PendingJob& pending) {
  std::function<void()> hook;
  {
    std::lock_guard lock(pending.mutex);
    pending.done = nullptr;
    if (!pending.finished && !pending.job.abort) hook = std::move(pending.on_abort);
    pending.job.abort = true;
  }
  if (hook) hook();
}

bool has_finished(PendingJob& pending) {
  std::lock_guard lock(pending.mutex);
  return pending.finished;
}

// The jobs started from one runtime and their threads. It is registered after the first job's
// channel, so the runtime's end shuts it down (joining the threads) before the channels' service.
class RuntimeJobs : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeJobs(asio::execution_context& context) : service(context) {}
  ~RuntimeJobs() override { join_all(); }

  // Starts `body` on a thread of its own for `pending`; the system's text when it can't.
  Result<void, std::string> start(const std::shared_ptr<PendingJob>& pending,
                                  std::function<void()> body) {
    std::vector<std::thread> ended;
    Result<void, std::string> started;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(jobs_, [&](Running& running) {
        if (!has_finished(*running.pending)) return false;
        ended.push_back(std::move(running.thread));
        return true;
      });
      try {
        jobs_.push_back(Running{pending, std::thread(std::move(body))});
      } catch (const std::system_error& error) {
        started = unexpected(std::string(error.what()));
      }
    }
    for (auto& thread : ended) thread.join();
    return started;
  }

  void let_go_all() {
    std::vector<std::shared_ptr<PendingJob>> pendings;
    {
      std::lock_guard lock(mutex_);
      for (auto& running : jobs_) pendings.push_back(running.pending);
    }
    for (auto& pending : pendings) let_go(*pending);
  }

  void join_all() {
    let_go_all();
    std::vector<Running> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& running : jobs) {
      if (running.thread.joinable()) running.thread.join();
    }
  }

 private:
  struct Running {
    std::shared_ptr<PendingJob> pending;
    std::thread thread;
  };

  void shutdown() override { join_all(); }

  std::mutex mutex_;
  std::vector<Running> jobs_;
};

}  // namespace

std::string describe(const ThreadJobError& error) {
  if (error.kind == ThreadJobFailure::Cancelled) return "cancelled";
  return "couldn't start a thread: " + error.detail;
}

asio::awaitable<Result<void, ThreadJobError>> run_thread_job(std::function<void(ThreadJob&)> work,
                                                             std::function<void()> on_abort) {
  auto pending = std::make_shared<PendingJob>();
  pending->on_abort = std::move(on_abort);
  auto executor = co_await asio::this_coro::executor;
  DoneChannel done(executor, 1);
  pending->done = &done;
  // However this coroutine ends (the work's end, cancellation, or its runtime going away), the
  // job's thread stops touching the channel before the channel goes.
  struct Detach {
    PendingJob& pending;
    ~Detach() { let_go(pending); }
  } detach{*pending};

  // Registered after the channel: see RuntimeJobs.
  auto& jobs = asio::use_service<RuntimeJobs>(asio::query(executor, asio::execution::context));
  auto started = jobs.start(pending, [pending, work = std::move(work)] {
    work(pending->job);
    std::lock_guard lock(pending->mutex);
    pending->finished = true;
    // The receiver's completion is posted to its executor, never run on this thread.
    if (pending->done) pending->done->try_send(boost::system::error_code{});
  });
  if (!started) {
    co_return unexpected(ThreadJobError{ThreadJobFailure::NoThread, std::move(started.error())});
  }

  auto [ec] = co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(pending->mutex);
  if (ec || !pending->finished)
    co_return unexpected(ThreadJobError{ThreadJobFailure::Cancelled, {}});
  co_return Result<void, ThreadJobError>{};
}

void let_go_thread_jobs(asio::execution_context& runtime) {
  if (asio::has_service<RuntimeJobs>(runtime)) asio::use_service<RuntimeJobs>(runtime).let_go_all();
}

void join_thread_jobs(asio::execution_context& runtime) {
  if (asio::has_service<RuntimeJobs>(runtime)) asio::use_service<RuntimeJobs>(runtime).join_all();
}

}  // namespace velmora
