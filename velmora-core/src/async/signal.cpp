/*
 * Keeps one mutex over the epoch and the table of coroutine waiters. `notify` moves the epoch on,
 * wakes blocked threads through the condition variable, posts to each coroutine waiter's executor
 * a task that cancels that waiter's timer, and then empties the table. A coroutine waiter
 * registers under a fresh id and sleeps on its own timer until the deadline. Each time it wakes it
 * checks the epoch again.
 */
#include "async/signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/coro.hpp"

namespace velmora {

std::uint64_t Signal::epoch() {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Signal::notify() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  changed_.notify_all();
  for (auto& [id, waiter] : waiters_) {
    // The timer is held weakly, so a waiter whose coroutine has already ended is skipped.
    // Cancelling the timer ends its async_wait early, and the waiter loops back to check the
    // epoch.
    auto wake = [timer = waiter.timer] {
      if (auto live = timer.lock()) live->cancel();
    };
    if (gate_) {
      (void)gate_->post(waiter.executor, std::move(wake));
    } else {
      boost::asio::post(waiter.executor, std::move(wake));
    }
  }
  // Each registration wakes only once; a waiter that loops without returning registers again under
  // a new id.
  waiters_.clear();
}

Woken Signal::wait_blocking(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto moved_on = [&] { return epoch_ != seen; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(lock, moved_on);
    return Woken::Changed;
  }
  return changed_.wait_until(lock, deadline, moved_on) ? Woken::Changed : Woken::Timeout;
}

boost::asio::awaitable<Woken> Signal::wait(std::uint64_t seen,
                                           std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  std::uint64_t id = 0;
  // Unregisters the wait however the coroutine ends, so no notifier keeps the strand.
  struct Registration {
    Signal& signal;
    std::uint64_t& id;
    ~Registration() {
      std::lock_guard lock(signal.mutex_);
      signal.waiters_.erase(id);
    }
  } registration{*this, id};
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (epoch_ != seen) co_return Woken::Changed;
      if (std::chrono::steady_clock::now() >= deadline) co_return Woken::Timeout;
      id = ++next_waiter_;
      waiters_[id] = Waiter{executor, timer};
    }
    // A wake-up posted to this strand runs only once the wait below has begun.
    timer->expires_at(deadline);
    (void)co_await timer->async_wait(use_tuple);
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      co_return Woken::Cancelled;
    }
  }
}

}  // namespace velmora
