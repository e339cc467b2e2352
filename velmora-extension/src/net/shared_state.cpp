/*
 * Keeps the bounded event and delivery queues of the shared state and implements the locked
 * operations of Shared. Each queued event is charged an estimated size against the byte bound.
 * When the queue is full, queue_event first evicts the oldest presence-like events and any roster
 * or LAN list of the incoming event's kind. If that is not enough, it reports Dropped or Full. The
 * take functions and begin_session and close all notify the room signal after releasing the lock.
 * Writers that noted room_epoch before queuing can then wake, recheck and retry.
 */
#include "net/shared_state.hpp"

#include <algorithm>

namespace velmora {

namespace {

// Changed charges each path its length plus 32. For example, paths "a.gd" and "b/c.gd" cost 36 +
// 38 = 74. Any other kind costs nothing here beyond the caller's fixed 64.
std::size_t file_event_size(const FileSyncEvent& event) {
  if (const auto* changed = std::get_if<sync_event::Changed>(&event)) {
    std::size_t bytes = 0;
    for (const auto& path : changed->paths) bytes += path.size() + 32;
    return bytes;
  }
  if (const auto* sent = std::get_if<sync_event::Sent>(&event)) return sent->path.size();
  if (const auto* note = std::get_if<sync_event::Note>(&event)) return note->message.size();
  return 0;
}

}  // namespace

std::size_t queued_event_size(const NetEvent& event) {
  // Every event costs 64 plus its payload, and list events charge 64 per entry. A Roster of 3
  // peers counts 64 + 192 = 256. Kinds without a branch, such as Ping, count only the 64.
  constexpr std::size_t fixed = 64;
  return fixed + std::visit(
                     [](const auto& e) -> std::size_t {
                       using E = std::decay_t<decltype(e)>;
                       if constexpr (std::is_same_v<E, net_event::SceneOp>) return e.op.size();
                       if constexpr (std::is_same_v<E, net_event::SceneLive> ||
                                     std::is_same_v<E, net_event::SceneNote>) {
                         return e.data.size() + e.path.size();
                       }
                       if constexpr (std::is_same_v<E, net_event::SceneReady>) {
                         return e.path.size() + (e.snapshot ? e.snapshot->size() : 0);
                       }
                       if constexpr (std::is_same_v<E, net_event::Roster>) {
                         return e.peers.size() * fixed;
                       }
                       if constexpr (std::is_same_v<E, net_event::Requests>) {
                         return e.requests.size() * fixed;
                       }
                       if constexpr (std::is_same_v<E, net_event::Lan>) {
                         return e.sessions.size() * fixed;
                       }
                       if constexpr (std::is_same_v<E, net_event::Link>) return e.link.size();
                       if constexpr (std::is_same_v<E, net_event::Files>) {
                         return file_event_size(e.event);
                       }
                       if constexpr (std::is_same_v<E, net_event::Status>) {
                         return e.message.size() + e.session.size();
                       }
                       return 0;
                     },
                     event);
}

namespace {

bool presence_like(const NetEvent& event) {
  return std::holds_alternative<net_event::State>(event) ||
         std::holds_alternative<net_event::Ping>(event) ||
         std::holds_alternative<net_event::SceneLive>(event);
}

// A whole list that a newer one of the same kind makes stale.
bool replaced_by(const NetEvent& older, const NetEvent& newer) {
  const bool lists = std::holds_alternative<net_event::Roster>(older) ||
                     std::holds_alternative<net_event::Lan>(older);
  // Only the same variant index counts as stale, so a newer Roster evicts older Rosters but never
  // a Lan list.
  return lists && older.index() == newer.index();
}

// An event that may be dropped when there is no room for it. Never a clicked invite link: that
// is the person's own action (the inbox queues it beyond the bounds).
bool droppable_when_full(const NetEvent& event) {
  // A Roster is not droppable: when no room can be made it comes back as Full, while Lan and
  // presence-like events come back as Dropped.
  return presence_like(event) || std::holds_alternative<net_event::Lan>(event);
}

bool events_full(const SharedState& state, std::size_t incoming) {
  // An empty queue is never full, so a single event larger than the byte bound is still queued
  // alone.
  if (state.events.empty()) return false;
  return state.events.size() >= max_queued_events ||
         state.event_bytes + incoming > max_queued_event_bytes;
}

// Drops the oldest events that may go to make room for `incoming`; true when there is room.
bool make_room(SharedState& state, const NetEvent& incoming, std::size_t incoming_size) {
  while (events_full(state, incoming_size)) {
    // Searches from the front on every pass, so the oldest eligible event goes first. One event is
    // removed per pass until the incoming one fits.
    auto victim = std::find_if(state.events.begin(), state.events.end(), [&](const NetEvent& e) {
      return presence_like(e) || replaced_by(e, incoming);
    });
    // Nothing left may be evicted. Evictions already made in earlier passes are not undone.
    if (victim == state.events.end()) return false;
    state.event_bytes -= queued_event_size(*victim);
    state.events.erase(victim);
  }
  return true;
}

}  // namespace

// The event is moved from only after room was found, so on Full the caller still owns it.
Queued queue_event(SharedState& state, NetEvent&& event) {
  if (state.closing) return Queued::Dropped;
  const std::size_t size = queued_event_size(event);
  if (!make_room(state, event, size)) {
    return droppable_when_full(event) ? Queued::Dropped : Queued::Full;
  }
  state.event_bytes += size;
  state.events.push_back(std::move(event));
  return Queued::Yes;
}

void queue_event_always(SharedState& state, NetEvent event) {
  if (state.closing) return;
  const std::size_t size = queued_event_size(event);
  (void)make_room(state, event, size);
  state.event_bytes += size;
  state.events.push_back(std::move(event));
}

bool delivery_fits(const SharedState& state, std::size_t bytes) {
  // Deliveries have no eviction. The count bound uses < and the byte bound <=, so bytes may reach
  // exactly 64 MiB. An empty queue takes any single delivery.
  return state.deliveries.empty() || (state.deliveries.size() < max_queued_deliveries &&
                                      state.delivery_bytes + bytes <= max_queued_delivery_bytes);
}

Queued queue_delivery(SharedState& state, DocDelivery delivery) {
  if (state.closing) return Queued::Dropped;
  const std::size_t size = delivery.data.size() + delivery.path.size();
  if (!delivery_fits(state, size)) return Queued::Full;
  state.delivery_bytes += size;
  state.deliveries.push_back(std::move(delivery));
  return Queued::Yes;
}

void clear_deliveries(SharedState& state) {
  state.deliveries.clear();
  state.delivery_bytes = 0;
}

void push_roster_event(SharedState& state) {
  net_event::Roster roster;
  roster.peers.reserve(state.roster.size());
  // The map iterates in key order, which gives the roster's id order.
  for (const auto& [id, peer] : state.roster) roster.peers.push_back(peer);
  queue_event_always(state, std::move(roster));
}

// Raising the generation under the lock makes is_current fail for every older scope at once. The
// notify after unlocking wakes that scope's waiting writers, so they recheck and find they are no
// longer current.
std::uint64_t Shared::begin_session() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
  }
  room_.notify();
  return generation;
}

std::uint64_t Shared::current_generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Shared::close() {
  {
    std::lock_guard lock(mutex_);
    // From here on, queue functions drop everything and with_session runs nothing.
    state_.closing = true;
  }
  room_.notify();
}

std::deque<NetEvent> Shared::take_events() {
  std::deque<NetEvent> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap hands out the whole queue and leaves an empty one; the byte counter is reset to
    // match.
    taken.swap(state_.events);
    state_.event_bytes = 0;
  }
  room_.notify();
  return taken;
}

std::deque<DocDelivery> Shared::take_doc_deliveries() {
  std::deque<DocDelivery> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(state_.deliveries);
    state_.delivery_bytes = 0;
  }
  room_.notify();
  return taken;
}

// A take that happens between a failed queue and the wait has already moved this epoch. The wait
// for the noted value then returns instead of missing the wake.
std::uint64_t Shared::room_epoch() {
  return room_.epoch();
}

// No deadline is set, so only a notify from a take, begin_session or close ends it.
void Shared::wait_for_room(std::uint64_t seen) {
  (void)room_.wait_blocking(seen, std::chrono::steady_clock::time_point::max());
}

boost::asio::awaitable<bool> Shared::wait_for_room_async(std::uint64_t seen) {
  // Every wake other than cancellation gives true, even one that freed no room, so the caller must
  // try queuing again.
  co_return co_await room_.wait(seen, std::chrono::steady_clock::time_point::max()) !=
      Woken::Cancelled;
}

bool Shared::is_current(const SessionScope& scope) const {
  // Reached only from with_session, with mutex_ held. The cancel flag is read with acquire because
  // it is set outside the lock.
  return !state_.closing && generation_ == scope.generation &&
         !scope.cancelled->load(std::memory_order_acquire);
}

void push_status(const SessionScope& scope, SessionState state, std::string message,
                 const std::string& session) {
  (void)with_session(scope, [&](SharedState& shared) {
    queue_event_always(shared, net_event::Status{std::move(message), session, state});
  });
}

}  // namespace velmora
