#pragma once
// A wake-up that threads and coroutines wait on alike: whoever changes a shared thing calls
// `notify`; a waiter notes `epoch()` before it looks at the thing and, when it must wait, waits
// until the epoch moves on, so a change between its look and its wait is never missed.
// Coroutine waiters are woken by posting to their strand through the runtime's gate, so a
// thread outside the runtime never reaches a runtime that has stopped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "async/runtime.hpp"

namespace velmora {

/// How a wait on a signal ended.
enum class Woken {
  Changed,    ///< the epoch moved on
  Timeout,    ///< the deadline passed first
  Cancelled,  ///< the waiting coroutine was cancelled
};

class Signal {
 public:
  /// `gate` carries the wake-ups of coroutine waiters; without one they are posted directly
  /// (for a signal that lives no longer than its runtime).
  explicit Signal(std::shared_ptr<RuntimeGate> gate = nullptr) : gate_(std::move(gate)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  /// The count of notifications so far.
  std::uint64_t epoch();
  /// Moves the epoch on and wakes every waiter.
  void notify();
  /// Blocks the calling thread until the epoch differs from `seen` or `deadline` passes.
  Woken wait_blocking(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
  /// The same for a coroutine, which must run on a strand (or a one-thread context).
  boost::asio::awaitable<Woken> wait(std::uint64_t seen,
                                     std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t epoch_ = 0;
  std::uint64_t next_waiter_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
  std::shared_ptr<RuntimeGate> gate_;
};

}  // namespace velmora
