#pragma once
// An unbounded channel from any thread to one coroutine, which waits for the next item with a
// deadline. Sending never blocks. The receiver runs on a strand: a sender wakes it by posting
// to that strand through the runtime's gate, so a sender on a thread outside the runtime never
// reaches a runtime that has stopped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "net/runtime.hpp"

namespace velmora {

/// What a wait on a mailbox gave.
enum class MailWait {
  Item,       ///< an item was taken
  Closed,     ///< every sender is gone and nothing is left
  Poked,      ///< `poke_mailbox` was called
  Timeout,    ///< the deadline passed
  Cancelled,  ///< the waiting coroutine was cancelled
};

template <class T>
struct MailboxState {
  explicit MailboxState(std::shared_ptr<RuntimeGate> gate) : gate(std::move(gate)) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_open = true;
  bool poked = false;
  // The waiting receiver's strand and timer, while it waits.
  std::optional<boost::asio::any_io_executor> waiter;
  std::weak_ptr<boost::asio::steady_timer> waiter_timer;
  std::shared_ptr<RuntimeGate> gate;
};

// Wakes the waiting receiver, if any; called with the state's mutex held.
template <class T>
void wake_receiver(MailboxState<T>& state) {
  if (!state.waiter) return;
  post_through(*state.gate, *state.waiter, [timer = state.waiter_timer] {
    if (auto live = timer.lock()) live->cancel();
  });
  state.waiter.reset();
  state.waiter_timer.reset();
}

/// One sender of a mailbox; copies are more senders. The mailbox closes when the last goes.
template <class T>
class MailSender {
 public:
  MailSender() = default;
  explicit MailSender(std::shared_ptr<MailboxState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  MailSender(const MailSender& other) : MailSender(other.state_) {}
  MailSender(MailSender&& other) noexcept : state_(std::move(other.state_)) {}
  MailSender& operator=(MailSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MailSender() { reset(); }

  /// Drops this sender.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake_receiver(*state_);
    }
    state_.reset();
  }
  /// Queues an item; false (and the item dropped) when the receiver has gone or this sender is
  /// empty.
  bool send(T item) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return false;
    state_->items.push_back(std::move(item));
    wake_receiver(*state_);
    return true;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<MailboxState<T>> state_;
};

/// The receiving end of a mailbox; it owns the queue.
template <class T>
class MailReceiver {
 public:
  explicit MailReceiver(std::shared_ptr<RuntimeGate> gate)
      : state_(std::make_shared<MailboxState<T>>(std::move(gate))) {}
  MailReceiver(MailReceiver&&) noexcept = default;
  MailReceiver& operator=(MailReceiver&&) noexcept = default;
  MailReceiver(const MailReceiver&) = delete;
  MailReceiver& operator=(const MailReceiver&) = delete;
  /// Closes the mailbox: later sends fail, queued items are dropped.
  ~MailReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    dropped.swap(state_->items);
  }

  /// A new sender of this mailbox.
  MailSender<T> sender() const { return MailSender<T>(state_); }
  /// Shared state for `poke_mailbox`.
  std::shared_ptr<MailboxState<T>> state() const { return state_; }

  /// Takes the next item at once; none when nothing waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  /// Waits for an item, a poke, the last sender's end or the deadline, in that order of
  /// precedence; the item goes into `out`. Run it on a strand.
  boost::asio::awaitable<MailWait> wait_until(std::chrono::steady_clock::time_point deadline,
                                              std::optional<T>& out) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    // Unregisters the wait however the coroutine ends, so no sender keeps the strand.
    struct Registration {
      MailboxState<T>& state;
      ~Registration() {
        std::lock_guard lock(state.mutex);
        state.waiter.reset();
        state.waiter_timer.reset();
      }
    } registration{*state_};
    while (true) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          out.emplace(std::move(state_->items.front()));
          state_->items.pop_front();
          co_return MailWait::Item;
        }
        if (state_->poked) {
          state_->poked = false;
          co_return MailWait::Poked;
        }
        if (state_->senders == 0) co_return MailWait::Closed;
        if (std::chrono::steady_clock::now() >= deadline) co_return MailWait::Timeout;
        state_->waiter = executor;
        state_->waiter_timer = timer;
      }
      timer->expires_at(deadline);
      (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        co_return MailWait::Cancelled;
      }
    }
  }

 private:
  std::shared_ptr<MailboxState<T>> state_;
};

/// Makes the receiver's current or next wait return `MailWait::Poked` (once).
template <class T>
void poke_mailbox(MailboxState<T>& state) {
  std::lock_guard lock(state.mutex);
  state.poked = true;
  wake_receiver(state);
}

}  // namespace velmora
