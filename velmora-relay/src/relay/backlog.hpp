#pragma once
// How far behind the room's outboxes are, and who holds back while they are: when the room sends
// more than the relay gets out, the fastest senders' reads wait for the outboxes to catch up
// instead of every outbox overflowing and every peer being cut off at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "async/signal.hpp"

namespace velmora {

/// One sender's messages in the backlog's windows; kept by its session, read by the backlog.
struct SenderTally {
  std::int64_t window = -1;    ///< the window `current` counts in
  std::uint32_t current = 0;   ///< messages handed out in that window
  std::uint32_t previous = 0;  ///< messages handed out in the window before it
};

/// The relay's view of its outboxes as a whole. Outboxes tell it when one catches up; the
/// relay works out whether the room is backed up; readers count their messages here and ask
/// whether their sender is among the fast ones.
class Backlog {
 public:
  using Clock = std::chrono::steady_clock;

  /// Length of the windows in which senders' messages are counted.
  static constexpr auto window_length = std::chrono::milliseconds(200);

  /// Counts one message of the tally's sender handed to the room at `now`.
  void count_message(SenderTally& tally, Clock::time_point now);
  /// Whether the tally's sender handed out at least the mean of the senders in the last whole
  /// window (true when nobody did: nobody is known to be slower).
  bool is_fast(SenderTally& tally, Clock::time_point now);

  /// Woken each time an outbox catches up or ends while it was behind.
  Signal& eased() { return eased_; }

  /// Counts a reader as holding its sender back for as long as it lives.
  struct Holding {
    explicit Holding(Backlog& backlog) : backlog(backlog) { ++backlog.holding_; }
    ~Holding() { --backlog.holding_; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    Backlog& backlog;
  };
  /// Readers holding their senders back now.
  int holding() const { return holding_.load(); }

 private:
  void roll(std::int64_t window);  // the mutex is held

  std::mutex mutex_;
  std::int64_t window_ = -1;
  std::uint64_t current_total_ = 0;
  std::uint32_t current_senders_ = 0;
  std::uint64_t previous_total_ = 0;
  std::uint32_t previous_senders_ = 0;
  Signal eased_;
  std::atomic<int> holding_{0};
};

}  // namespace velmora
