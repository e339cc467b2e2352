#pragma once
// The state that the editor's thread and the network side share, behind one mutex: events and
// document deliveries for poll(), the roster, presence, the own id and the counters. Queues fed
// by the network are bounded; each queue is tagged with the generation of the session that may
// write to it, so a session that has been replaced can't touch its successor's state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "net/net_events.hpp"

namespace velmora {

/// Most events waiting for poll(), and their payload bytes: beyond them the oldest presence-like
/// events make room, and other events wait (a reader stops reading until poll() takes them).
inline constexpr std::size_t max_queued_events = 16384;
inline constexpr std::size_t max_queued_event_bytes = std::size_t{64} << 20;
/// Most document deliveries waiting for poll(), and their bytes; a full queue holds the reader.
inline constexpr std::size_t max_queued_deliveries = 16384;
inline constexpr std::size_t max_queued_delivery_bytes = std::size_t{64} << 20;

struct SharedState {
  std::deque<NetEvent> events;
  std::map<std::uint16_t, PeerInfo> roster;
  std::map<std::uint16_t, PresenceLive> remote_presence;
  std::optional<std::uint16_t> me;
  PresenceState local_status;
  PresenceLive local_presence;
  std::string google_note;
  bool google_busy = false;
  /// Counts the person's sign-ins and sign-outs; the refresh at start notes its failure only
  /// while none came after it began.
  std::uint64_t google_actions = 0;
  std::deque<DocDelivery> deliveries;
  std::string url;
  std::optional<std::chrono::steady_clock::time_point> connected_since;
  double ping_ms = 0;
  std::uint64_t msgs_in = 0, msgs_out = 0, bytes_in = 0, bytes_out = 0;
  std::uint32_t reconnects = 0;

  /// The session allowed to write session state: raised by every new join.
  std::uint64_t generation = 0;
  /// The handle is being released: nothing more is queued and nobody waits for room.
  bool closing = false;
  std::size_t event_bytes = 0;
  std::size_t delivery_bytes = 0;
};

/// The one mutex and what it guards.
struct Shared {
  std::mutex mutex;
  SharedState state;
};
using SharedRef = std::shared_ptr<Shared>;

/// Whether an event or delivery was queued.
enum class Queued {
  Yes,
  Dropped,  ///< a presence-like event (or a LAN list) that found the queue full
  Full,     ///< no room now; the caller waits and tries again, or gives up knowingly
};

/// Queues an event within the bounds, first dropping the oldest presence-like events (editor
/// status, ping, live scene data) and the roster or LAN lists that a newer one replaces.
Queued queue_event(SharedState& state, NetEvent event);
/// Queues an event of this computer's own making (status, welcome, host key, Google, an invite
/// link the person clicked), which the person's and the editor's own actions bound, also beyond
/// the bounds.
void queue_event_always(SharedState& state, NetEvent event);
/// Whether a delivery of `bytes` fits now; an empty queue takes any delivery.
bool delivery_fits(const SharedState& state, std::size_t bytes);
/// Queues a delivery when it fits.
Queued queue_delivery(SharedState& state, DocDelivery delivery);
/// What an event counts against the byte bound.
std::size_t queued_event_size(const NetEvent& event);
/// Removes the queued events for which `drop` holds, keeping the others in order.
template <class Drop>
void drop_queued_events(SharedState& state, Drop&& drop) {
  std::erase_if(state.events, [&](const NetEvent& event) {
    if (!drop(event)) return false;
    state.event_bytes -= queued_event_size(event);
    return true;
  });
}
/// Empties the delivery queue.
void clear_deliveries(SharedState& state);

/// Appends `NetEvent::Roster` with the roster's entries in id order (also beyond the bounds).
void push_roster_event(SharedState& state);

/// Takes every queued event, oldest first.
std::deque<NetEvent> take_events(Shared& shared);
/// Takes every queued delivery, oldest first.
std::deque<DocDelivery> take_doc_deliveries(Shared& shared);

/// Whose writes a session task, its reader and its file thread make.
struct SessionScope {
  SharedRef shared;
  std::uint64_t generation = 0;
  /// Set when the task was cut off after its leave: it reports nothing more.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

/// True while the scope's session is the current one and may write.
bool scope_is_current(const SharedState& state, const SessionScope& scope);

/// Runs `change` on the locked state when the scope is current; false when it wasn't run.
template <class Change>
bool with_session(const SessionScope& scope, Change&& change) {
  std::lock_guard lock(scope.shared->mutex);
  if (!scope_is_current(scope.shared->state, scope)) return false;
  std::forward<Change>(change)(scope.shared->state);
  return true;
}

/// Queues a `Status` event for the scope's session.
void push_status(const SessionScope& scope, SessionState state, std::string message,
                 const std::string& session);

}  // namespace velmora
