#pragma once
// One side of a stream (its reading, or its writing) lent to one coroutine at a time, in the
// order the coroutines asked for it. Everything here runs on the strand that owns the stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <utility>

namespace velmora {

/// A coroutine waiting for its turn; woken by cancelling its timer.
struct TurnWaiter {
  boost::asio::steady_timer timer;
  bool granted = false;  ///< woken because the turn is now its own, not because it was cancelled
};

/// The turns of one side of a stream: whether someone holds it, and who waits, oldest first.
struct Turns {
  bool taken = false;
  std::deque<std::shared_ptr<TurnWaiter>> waiting;
};

/// A turn held by the current coroutine; passed to the next waiter when it goes.
class Turn {
 public:
  Turn() = default;
  explicit Turn(Turns& turns) : turns_(&turns) {}
  Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn();

  /// False when the wait for the turn was cancelled.
  explicit operator bool() const { return turns_ != nullptr; }

 private:
  Turns* turns_ = nullptr;
};

/// Waits until the side is free and every earlier asker has had its turn. Gives an empty Turn
/// when the wait is cancelled; the turn then goes to the next asker as if this one never asked.
boost::asio::awaitable<Turn> take_turn(Turns& turns);

}  // namespace velmora
