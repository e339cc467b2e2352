#pragma once
// The outgoing queue of one admitted peer: an ordered lane and a newest-per-key lane.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "relay/envelope.hpp"

namespace velmora {

/// What `PeerOutbox::pop` hands out.
struct Popped {
  enum Kind { Message, Nothing, End };
  Kind kind = Nothing;
  EncodedMessage message;  ///< set for `Message`
};

/// The outgoing queue of one admitted connection, filled by routing and drained by that
/// connection's writer. Thread-safe; the writer is the only caller of `pop` and `wait`.
class PeerOutbox {
 public:
  /// Most messages the ordered lane holds; one more push closes the outbox.
  static constexpr std::size_t max_queued = 4096;

  explicit PeerOutbox(boost::asio::any_io_executor executor);

  /// Adds one message; dropped silently when the outbox has ended, and an ordered push onto a
  /// full lane closes the outbox instead (a peer that never reads can't grow our memory).
  void push(EncodedMessage message, Lane lane);
  /// The next message to send (ordered lane first, then newest-per-key by ascending key),
  /// nothing for now, or the end.
  Popped pop();
  /// Ends the outbox at once: queued messages are never sent; wakes the writer.
  void close();
  /// Messages in the ordered lane, or none once the outbox is closed or finishing.
  std::optional<std::size_t> pending();
  /// As `pending`; when more than `limit` messages wait, the pop that leaves `limit` or fewer
  /// (or the outbox's end) wakes `wait_for_room`.
  std::optional<std::size_t> pending_or_watch(std::size_t limit);
  /// Waits for the wake-up that `pending_or_watch` asked for; one given while nobody waits is
  /// kept, so the caller asks `pending_or_watch` again after every wake-up.
  boost::asio::awaitable<void> wait_for_room();
  /// Queues one last message (whatever the limits), sends what is queued before it, then ends.
  void finish_with(EncodedMessage message);
  /// Waits until something was pushed or the outbox ended since the last wait returned; a
  /// wake-up given while nobody waits is kept, several collapse into one.
  boost::asio::awaitable<void> wait();
  /// Returns once the outbox has been closed (not merely finishing), so that a writer stuck on
  /// a peer that doesn't read can be cut off.
  boost::asio::awaitable<void> wait_closed();

 private:
  void wake();
  void mark_closed();

  std::mutex mutex_;
  std::deque<EncodedMessage> queue_;
  std::map<std::uint32_t, EncodedMessage> latest_;
  bool closed_ = false;
  bool finishing_ = false;
  /// The queue length at which a pop wakes `wait_for_room`; none while nobody watches.
  std::optional<std::size_t> room_mark_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> notify_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_signal_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> room_signal_;
};

}  // namespace velmora
