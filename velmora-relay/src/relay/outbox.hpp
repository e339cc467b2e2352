#pragma once
// The outgoing queue of one admitted peer: an ordered lane and a newest-per-key lane.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/signal.hpp"
#include "crypto/secure_channel.hpp"
#include "relay/backlog.hpp"
#include "relay/envelope.hpp"

namespace velmora {

/// What `PeerOutbox::pop` hands out.
struct Popped {
  enum Kind { Message, Nothing, End };
  Kind kind = Nothing;
  EncodedMessage message;  ///< set for `Message`
};

/// The outgoing queue of one admitted connection, filled by routing and drained by that
/// connection's writer. Thread-safe; the writer is the only caller of `pop`, `pop_batch` and
/// `wait`.
class PeerOutbox {
 public:
  using Clock = std::chrono::steady_clock;

  /// Most messages the ordered lane holds; one more push closes the outbox.
  static constexpr std::size_t max_queued = 4096;
  /// Most bytes the ordered lane holds: the largest message a channel carries and 4 MiB more,
  /// so one message of any size fits into a lane that is short; a push past it closes the
  /// outbox. So a peer that doesn't read costs at most this much, whatever the others send.
  static constexpr std::size_t max_queued_bytes = max_message_bytes + 4 * 1024 * 1024;
  /// The ordered lane is behind once it holds more than either of these: then the writer is
  /// far enough back for the room to count it when it decides whether it is backed up.
  static constexpr std::size_t behind_messages = 256;
  static constexpr std::size_t behind_bytes = max_queued_bytes / 4;
  /// A behind outbox whose writer has taken nothing for this long waits on its peer, not on
  /// the relay: it no longer counts as behind (and overflows unless the peer reads again).
  static constexpr auto stall_limit = std::chrono::seconds(2);

  /// An outbox; with a `backlog`, it says there when it catches up. Wake-ups are posted to each
  /// waiter's own executor, whichever thread pushes.
  explicit PeerOutbox(std::shared_ptr<Backlog> backlog = nullptr);

  /// Adds one message; dropped silently when the outbox has ended, and an ordered push that
  /// takes the lane past `max_queued` messages or `max_queued_bytes` closes the outbox instead
  /// (a peer that never reads can't grow our memory).
  void push(EncodedMessage message, Lane lane);
  /// The next message to send (ordered lane first, then newest-per-key by ascending key),
  /// nothing for now, or the end.
  Popped pop();
  /// Takes into `batch` what one write sends: the messages `pop` would give, in its order, up to
  /// `max_bytes` (at least one). Gives `Message` when it took any, else nothing or the end.
  Popped::Kind pop_batch(std::size_t max_bytes, std::vector<EncodedMessage>& batch);
  /// Ends the outbox at once: queued messages are never sent; wakes the writer.
  void close();
  /// Messages in the ordered lane, or none once the outbox is closed or finishing.
  std::optional<std::size_t> pending();
  /// Whether at most `limit` messages and `byte_limit` bytes wait in the ordered lane, or none
  /// once the outbox is closed or finishing. When more wait, the pop that leaves no more than
  /// both (or the outbox's end) wakes `wait_for_room`.
  std::optional<bool> room_or_watch(std::size_t limit, std::size_t byte_limit);
  /// Waits for the wake-up that `room_or_watch` asked for, or the outbox's end; one given
  /// since that call is kept, so the caller asks `room_or_watch` again after every wake-up.
  boost::asio::awaitable<void> wait_for_room();
  /// Queues one last message (whatever the limits), sends what is queued before it, then ends.
  void finish_with(EncodedMessage message);
  /// Waits until something was pushed or the outbox ended since the last wait returned; a
  /// wake-up given while nobody waits is kept, several collapse into one. A cancelled wait
  /// ends at once.
  boost::asio::awaitable<void> wait();
  /// Returns once the outbox has been closed (not merely finishing), so that a writer stuck on
  /// a peer that doesn't read can be cut off.
  boost::asio::awaitable<void> wait_closed();
  /// Whether the outbox was closed (not merely finishing).
  bool closed();
  /// Whether the ordered lane is behind (past a behind mark) while its writer still takes
  /// messages (within `stall_limit`).
  bool behind(Clock::time_point now);

 private:
  bool is_behind() const;  // the mutex is held
  // Takes the ordered lane's front message, the mutex held; true when that made the lane catch
  // up (from behind to not), which the backlog is told once the mutex is let go.
  bool take_front(EncodedMessage& message);
  void tell_eased();
  void wake();
  void mark_closed();

  std::mutex mutex_;
  std::deque<EncodedMessage> queue_;
  std::size_t queued_bytes_ = 0;
  std::map<std::uint32_t, EncodedMessage> latest_;
  bool closed_ = false;
  bool finishing_ = false;
  /// When the writer last took a message, or the lane last became non-empty.
  Clock::time_point last_taken_ = Clock::now();
  /// The queue length and bytes at which a pop wakes `wait_for_room`; none while nobody watches.
  std::optional<std::size_t> room_mark_;
  std::size_t room_mark_bytes_ = 0;
  const std::shared_ptr<Backlog> backlog_;
  /// Moves on at every push and at the end; the epoch the writer's last wait saw (only the
  /// writer reads or writes it).
  Signal pushed_;
  std::uint64_t writer_seen_ = 0;
  /// Moves on when the outbox is closed.
  Signal closed_signal_;
  /// Moves on when a pop reaches the room mark, or the outbox ends; the epoch of the last
  /// `room_or_watch` that found no room (the mutex is held).
  Signal room_signal_;
  std::uint64_t room_watch_seen_ = 0;
};

}  // namespace velmora
