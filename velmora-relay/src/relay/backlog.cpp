/*
 * Counts messages in 200 ms windows, both for the room as a whole and for each sender. When the
 * window moves on, the counts roll forward. `is_fast` compares a sender's count in the last whole
 * window with the mean over the senders who sent then. The mutex guards the totals and also every
 * `SenderTally` update.
 */
#include "relay/backlog.hpp"

namespace velmora {
namespace {

std::int64_t window_of(Backlog::Clock::time_point now) {
  // Integer division gives the window index: 450 ms since the epoch gives window 2.
  return now.time_since_epoch() / Backlog::window_length;
}

// Brings a sender's counts to `window`.
void roll_tally(SenderTally& tally, std::int64_t window) {
  if (tally.window == window) return;
  // The previous count is kept only for the adjacent window; after a gap it becomes 0.
  tally.previous = tally.window + 1 == window ? tally.current : 0;
  tally.current = 0;
  tally.window = window;
}

}  // namespace

void Backlog::roll(std::int64_t window) {
  if (window_ == window) return;
  const bool next = window_ + 1 == window;
  previous_total_ = next ? current_total_ : 0;
  previous_senders_ = next ? current_senders_ : 0;
  current_total_ = 0;
  current_senders_ = 0;
  window_ = window;
}

void Backlog::count_message(SenderTally& tally, Clock::time_point now) {
  const std::int64_t window = window_of(now);
  std::lock_guard lock(mutex_);
  roll(window);
  roll_tally(tally, window);
  // The sender's first message in a window counts it among that window's senders.
  if (tally.current == 0) ++current_senders_;
  ++tally.current;
  ++current_total_;
}

bool Backlog::is_fast(SenderTally& tally, Clock::time_point now) {
  const std::int64_t window = window_of(now);
  std::lock_guard lock(mutex_);
  roll(window);
  roll_tally(tally, window);
  if (previous_senders_ == 0) return true;
  // Cross-multiplied to avoid division: with a total of 30 over 3 senders, a tally of 10 gives 30
  // ≥ 30, so the sender is fast.
  return std::uint64_t{tally.previous} * previous_senders_ >= previous_total_;
}

}  // namespace velmora
