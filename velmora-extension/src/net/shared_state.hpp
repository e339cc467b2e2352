#pragma once
// The state that the editor's thread and the network side share, behind one mutex that only
// `Shared`'s functions take. It has two parts with a door each: the session state (events and
// document deliveries for poll(), the roster, presence, the own id and the counters), which a
// session task, its reader and its file thread reach only through `with_session`, and only
// while their session is the current one; and the handle's own state (the editor's status and
// presence, the Google note), which the editor's thread and the handle's other tasks reach
// through `with_handle` together with the session state. Queues fed by the network are bounded;
// a writer that finds no room waits for `poll()` to take what is queued.

#include <boost/asio/awaitable.hpp>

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

#include "async/signal.hpp"
#include "net/net_events.hpp"

namespace velmora {

/// Most events waiting for poll(), and their payload bytes: beyond them the oldest presence-like
/// events make room, and other events wait (a reader stops reading until poll() takes them).
inline constexpr std::size_t max_queued_events = 16384;
inline constexpr std::size_t max_queued_event_bytes = std::size_t{64} << 20;
/// Most document deliveries waiting for poll(), and their bytes; a full queue holds the reader.
inline constexpr std::size_t max_queued_deliveries = 16384;
inline constexpr std::size_t max_queued_delivery_bytes = std::size_t{64} << 20;

/// The session state: what sessions write, and the queues that poll() empties.
struct SharedState {
  std::deque<NetEvent> events;
  std::map<std::uint16_t, PeerInfo> roster;
  std::map<std::uint16_t, PresenceLive> remote_presence;
  std::optional<std::uint16_t> me;
  std::deque<DocDelivery> deliveries;
  std::string url;
  std::optional<std::chrono::steady_clock::time_point> connected_since;
  double ping_ms = 0;
  std::uint64_t msgs_in = 0, msgs_out = 0, bytes_in = 0, bytes_out = 0;
  std::uint32_t reconnects = 0;

  /// The handle is being released: nothing more is queued and nobody waits for room.
  bool closing = false;
  std::size_t event_bytes = 0;
  std::size_t delivery_bytes = 0;
};

/// The handle's own state: what the editor's calls and the Google tasks keep.
struct HandleState {
  PresenceState local_status;
  PresenceLive local_presence;
  std::string google_note;
  bool google_busy = false;
  /// Counts the person's sign-ins and sign-outs; the refresh at start notes its failure only
  /// while none came after it began.
  std::uint64_t google_actions = 0;
};

class Shared;
using SharedRef = std::shared_ptr<Shared>;

/// Whose writes a session task, its reader and its file thread make.
struct SessionScope {
  SharedRef shared;
  std::uint64_t generation = 0;
  /// Set when the task was cut off after its leave: it reports nothing more.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

/// The one mutex, the two states it guards, the current session's generation, and the wake-up
/// of writers waiting for room in the queues. Nothing else takes the lock; no door is entered
/// from inside another, and nothing waits or touches files while it is held.
class Shared {
 public:
  explicit Shared(std::shared_ptr<RuntimeGate> gate = nullptr) : room_(std::move(gate)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  /// The handle's door: runs `change(HandleState&, SharedState&)` under the lock and gives
  /// what it gives.
  template <class Change>
  decltype(auto) with_handle(Change&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<Change>(change)(handle_, state_);
  }

  /// The sessions' door: runs `change(SharedState&)` under the lock when `scope` is the
  /// current, uncancelled session and the handle isn't closing; false when it wasn't run.
  template <class Change>
  bool with_session(const SessionScope& scope, Change&& change) {
    std::lock_guard lock(mutex_);
    if (!is_current(scope)) return false;
    std::forward<Change>(change)(state_);
    return true;
  }

  /// Makes a new session the only one allowed to write (whatever an older one still reports
  /// is dropped) and wakes its predecessor's writers waiting for room; gives its generation.
  std::uint64_t begin_session();
  /// The generation of the session allowed to write now.
  std::uint64_t current_generation();
  /// The handle is being released: nothing more is queued, and writers waiting for room give
  /// up.
  void close();

  /// Takes every queued event, oldest first.
  std::deque<NetEvent> take_events();
  /// Takes every queued delivery, oldest first.
  std::deque<DocDelivery> take_doc_deliveries();

  /// Where the room signal stands; note it before trying to queue.
  std::uint64_t room_epoch();
  /// Blocks the calling thread until something changed since `seen` (events or deliveries
  /// were taken, another session began or the handle is closing).
  void wait_for_room(std::uint64_t seen);
  /// The same for a coroutine on a strand; false when it was cancelled.
  boost::asio::awaitable<bool> wait_for_room_async(std::uint64_t seen);

 private:
  bool is_current(const SessionScope& scope) const;

  std::mutex mutex_;
  SharedState state_;
  HandleState handle_;
  /// The session allowed to write: raised by every new join.
  std::uint64_t generation_ = 0;
  Signal room_;
};

/// Whether an event or delivery was queued.
enum class Queued {
  Yes,
  Dropped,  ///< a presence-like event (or a LAN list) that found the queue full
  Full,     ///< no room now; the caller waits and tries again, or gives up knowingly
};

/// Queues an event within the bounds, first dropping the oldest presence-like events (editor
/// status, ping, live scene data) and the roster or LAN lists that a newer one replaces. The
/// event is moved from only when it is queued; on `Full` the caller still holds it.
Queued queue_event(SharedState& state, NetEvent&& event);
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

/// Runs `change` on the session state when the scope is current; false when it wasn't run.
template <class Change>
bool with_session(const SessionScope& scope, Change&& change) {
  return scope.shared->with_session(scope, std::forward<Change>(change));
}

/// Queues a `Status` event for the scope's session.
void push_status(const SessionScope& scope, SessionState state, std::string message,
                 const std::string& session);

}  // namespace velmora
