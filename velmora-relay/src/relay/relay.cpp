/*
 * Holds one hosted session's shared state, with each part behind its own mutex. Room changes run
 * under the room lock. Their envelopes are then encoded and pushed into peer outboxes while the
 * registry lock is held, and any snapshot requests they contain get a timed watchdog on the
 * background executor. Rule changes are numbered inside the room lock and handed to the policy
 * saver after every lock is let go. Join requests and the intake gate have locks of their own, and
 * connections that the gate drops are closed only after the gate lock is released.
 */
#include "relay/relay.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "relay/roles.hpp"
#include "relay/scenes.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

// Waits, then gives a still-unanswered snapshot request to someone else.
net::awaitable<void> snapshot_request_watchdog(std::shared_ptr<Relay> relay, std::string path,
                                               std::uint32_t req) {
  // The watchdog holds a strong reference, so the relay outlives the wait. Because the wait result
  // is taken as a tuple, a cancelled or failed wait does not throw, and the retry runs either way.
  net::steady_timer timer(relay->executor(), relay->settings().snapshot_timeout);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  relay->apply([&](Room& room) { return retry_snapshot_request(room, path, req); });
}

// Drops the requests whose waiting connection has gone.
void prune_gone(std::map<std::uint32_t, PendingJoin>& pending) {
  // A request whose `answer` has expired belongs to a connection that has already gone.
  std::erase_if(pending, [](const auto& item) { return item.second.answer.expired(); });
}

// Calls the drops that a change of the gate asked for; no lock is held.
void make_drops(GateDrops& drops) {
  for (auto& drop : drops) {
    // An empty drop function is skipped.
    if (drop) drop();
  }
}

}  // namespace

// This is built afresh on each gate call from the settings, which never change.
IntakeLimits intake_limits(const RelaySettings& settings) {
  IntakeLimits limits;
  limits.max_places = settings.max_unadmitted_connections;
  limits.max_places_per_address = settings.max_unadmitted_connections_per_address;
  limits.handshake_burst = settings.max_burst_handshakes_per_address;
  limits.handshake_interval = settings.handshake_interval_per_address;
  limits.handshake_returns = settings.max_returned_handshakes_per_address;
  limits.handshake_return_interval = settings.handshake_return_interval_per_address;
  limits.refusal_note_interval = settings.handshake_refusal_log_interval;
  limits.max_handshake_addresses = settings.max_handshake_addresses;
  return limits;
}

Relay::Relay(std::string session_name, const Bytes32& secret, const HostKeypair& keypair,
             boost::asio::any_io_executor executor, RelaySettings settings,
             std::vector<boost::asio::any_io_executor> connection_executors)
    : keypair_(keypair),
      settings_(settings),
      executor_(std::move(executor)),
      connection_executors_(std::move(connection_executors)) {
  room_.session_name = std::move(session_name);
  room_.secret = secret;
}

std::shared_ptr<Relay> Relay::self() {
  std::lock_guard lock(self_mutex_);
  // Before `relay_new` stores the pointer, and once the last owning reference has gone, this gives
  // an empty pointer.
  return self_.lock();
}

void Relay::apply(const std::function<Envelopes(Room&)>& change) {
  std::unique_lock room_lock(room_mutex_);
  Envelopes envelopes = change(room_);
  // A change that yields no envelopes starts no watchdogs and never touches the registry.
  if (envelopes.empty()) return;
  start_snapshot_watchdogs(envelopes);
  // Taking the registry before letting the room go means no later room decision can reach an
  // outbox before this one: peers see scene operations and updates in the room's order.
  std::lock_guard registry_lock(outboxes_mutex_);
  room_lock.unlock();
  push_envelopes(envelopes);
}

bool Relay::apply_policy_change(const std::function<Envelopes(Room&)>& change) {
  std::optional<Policy> after;
  std::uint64_t number = 0;
  // The comparison and the numbering both happen under the room lock, so numbers follow the room's
  // order. For example, setting `ask` to true when it is already true gives no number, no saver
  // call and a false result.
  apply([&](Room& room) {
    const Policy before = room.policy;
    Envelopes envelopes = change(room);
    if (room.policy != before) {
      after = room.policy;
      number = ++policy_changes_;
    }
    return envelopes;
  });
  if (!after) return false;
  // The saver is copied under its own mutex and called outside it, so the saver may itself call
  // `set_policy_saver` without deadlocking.
  PolicySaver saver;
  {
    std::lock_guard lock(saver_mutex_);
    saver = saver_;
  }
  if (saver) saver(*after, number);
  return true;
}

Result<Admitted, std::string> Relay::admit(
    const std::function<Result<Admitted, std::string>(Room&)>& decide,
    std::shared_ptr<PeerOutbox> outbox) {
  std::unique_lock room_lock(room_mutex_);
  auto admitted = decide(room_);
  // A refusal returns with nothing changed: no outbox is registered and no watchdog is started.
  if (!admitted) return admitted;
  // Exchanging empties `room_.replaced`, so a later admission does not close the same old peers
  // again.
  const std::vector<std::uint16_t> replaced = std::exchange(room_.replaced, {});
  start_snapshot_watchdogs(admitted->envelopes);
  std::lock_guard registry_lock(outboxes_mutex_);
  for (std::uint16_t old_peer : replaced) {
    auto found = outboxes_.find(old_peer);
    if (found == outboxes_.end()) continue;
    spdlog::info("peer {} came back as peer {}", old_peer, admitted->peer);
    // The old peer's outbox is only closed here; its registry entry stays until
    // `unregister_outbox` removes it.
    found->second->close();
  }
  // The outbox is registered before routing, so the joiner's own envelopes find it. An entry
  // already under this id is overwritten.
  outboxes_[admitted->peer] = std::move(outbox);
  room_lock.unlock();
  Envelopes envelopes = std::move(admitted->envelopes);
  push_envelopes(envelopes);
  return admitted;
}

void Relay::route(Envelopes envelopes) {
  if (envelopes.empty()) return;
  // One registry lock for the whole list keeps its envelopes contiguous in every outbox.
  std::lock_guard lock(outboxes_mutex_);
  push_envelopes(envelopes);
}

std::shared_ptr<PeerOutbox> Relay::outbox(std::uint16_t peer) {
  std::lock_guard lock(outboxes_mutex_);
  auto found = outboxes_.find(peer);
  // A peer with no registry entry gives a null pointer.
  return found == outboxes_.end() ? nullptr : found->second;
}

void Relay::register_outbox(std::uint16_t peer, std::shared_ptr<PeerOutbox> outbox) {
  std::lock_guard lock(outboxes_mutex_);
  outboxes_[peer] = std::move(outbox);
}

void Relay::unregister_outbox(std::uint16_t peer) {
  std::lock_guard lock(outboxes_mutex_);
  outboxes_.erase(peer);
}

bool Relay::backed_up(std::chrono::steady_clock::time_point now, bool afresh) {
  const std::int64_t ticks = now.time_since_epoch().count();
  const std::int64_t checked = backed_up_at_.load(std::memory_order_relaxed);
  // The window is one millisecond, expressed in the clock's own ticks. With nanosecond ticks, for
  // example, `reuse` is 1,000,000, so a call 400,000 ticks after the last check gets the cached
  // answer.
  const auto reuse = std::chrono::steady_clock::duration(std::chrono::milliseconds(1)).count();
  if (!afresh && ticks - checked < reuse) return backed_up_.load(std::memory_order_relaxed);
  std::size_t open = 0;
  std::size_t behind = 0;
  {
    std::lock_guard lock(outboxes_mutex_);
    for (const auto& [peer, outbox] : outboxes_) {
      // Closed outboxes count as neither open nor behind.
      if (outbox->closed()) continue;
      ++open;
      if (outbox->behind(now)) ++behind;
    }
  }
  // With 3 open and 2 behind, 2 >= 2 and 4 > 3, so the room is backed up. With 4 open and 2
  // behind, 4 > 4 fails. A single open outbox that is behind never counts.
  const bool backed = behind >= 2 && 2 * behind > open;
  backed_up_.store(backed, std::memory_order_relaxed);
  backed_up_at_.store(ticks, std::memory_order_relaxed);
  return backed;
}

QueueOutcome Relay::queue_request(PendingJoin request, const QueueLimits& limits,
                                  std::uint64_t intake_ticket) {
  std::lock_guard lock(pending_mutex_);
  // Pruning first keeps joiners who have left from counting toward any limit below.
  prune_gone(pending_);
  QueueOutcome outcome;
  if (!request.has_link) {
    const auto same_address = std::ranges::count_if(pending_, [&](const auto& item) {
      return !item.second.has_link && item.second.address == request.address;
    });
    if (static_cast<std::size_t>(same_address) >= limits.max_without_link_per_address) {
      outcome.kind = QueueOutcome::AddressFull;
      return outcome;
    }
    // The queue is full for link-less joiners, so the outcome goes back without a kind set here.
    if (pending_.size() >= limits.max_waiting) return outcome;
  } else {
    // A joiner with a link counts only the others with a link: when link-less requests fill
    // the queue, the newest of them makes room.
    const auto with_link =
        std::ranges::count_if(pending_, [](const auto& item) { return item.second.has_link; });
    if (static_cast<std::size_t>(with_link) >= limits.max_waiting) return outcome;
  }
  // The queue's limits hold the joiner from here on instead of the intake's: refusals above
  // happen while its connection still counts there.
  if (intake_ticket != 0) {
    std::lock_guard gate_lock(gate_mutex_);
    // The intake place is freed before the request enters the map. If the gate already dropped
    // this connection, the request is reported `Dropped` and is not queued.
    if (!free_gate_place(gate_, intake_ticket)) {
      outcome.kind = QueueOutcome::Dropped;
      return outcome;
    }
  }
  // Here fewer than `max_waiting` requests have a link while the map holds at least that many, so
  // at least one link-less request exists and `newest` is always found. Ties on `arrived` go to
  // the later entry in id order.
  if (request.has_link && pending_.size() >= limits.max_waiting) {
    auto newest = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.has_link) continue;
      if (newest == pending_.end() || it->second.arrived >= newest->second.arrived) newest = it;
    }
    // The evicted request is handed back for the caller to tell its joiner.
    outcome.gave_way = std::move(newest->second);
    pending_.erase(newest);
  }
  const std::uint32_t id = request.id;
  // Entries are keyed by id, so an entry still waiting under the same id would be replaced.
  pending_[id] = std::move(request);
  outcome.kind = QueueOutcome::Queued;
  return outcome;
}

std::optional<PendingJoin> Relay::take_request(std::uint32_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  PendingJoin request = std::move(found->second);
  // Erasing here makes a second take of the same id give none, so each request is answered once.
  pending_.erase(found);
  return request;
}

std::vector<RequestInfo> Relay::waiting_requests() {
  std::lock_guard lock(pending_mutex_);
  prune_gone(pending_);
  std::vector<RequestInfo> list;
  // The map is ordered by id, so the list comes out in ascending id.
  for (const auto& [id, request] : pending_) {
    list.push_back(
        {request.id, request.name, request.email, request.via, request.has_link, request.code});
  }
  return list;
}

std::uint64_t Relay::take_intake_place(std::string address, std::function<void()> drop) {
  GateEntry entry;
  {
    std::lock_guard lock(gate_mutex_);
    // Drops are only collected under the gate lock; they are called below, once the lock is let
    // go.
    entry = take_gate_place(gate_, intake_limits(settings_), std::move(address), std::move(drop));
  }
  make_drops(entry.drops);
  return entry.ticket;
}

void Relay::note_intake_progress(std::uint64_t ticket) {
  std::lock_guard lock(gate_mutex_);
  note_gate_progress(gate_, ticket);
}

void Relay::move_intake_place(std::uint64_t ticket, std::string address) {
  GateDrops drops;
  {
    std::lock_guard lock(gate_mutex_);
    drops = move_gate_place(gate_, intake_limits(settings_), ticket, std::move(address));
  }
  make_drops(drops);
}

bool Relay::free_intake_place(std::uint64_t ticket) {
  std::lock_guard lock(gate_mutex_);
  return free_gate_place(gate_, ticket);
}

bool Relay::take_handshake(const std::string& address) {
  std::lock_guard lock(gate_mutex_);
  // The time is read inside the lock, so calls for one address see non-decreasing times in the
  // order they take the lock.
  return take_gate_handshake(gate_, intake_limits(settings_), address, SteadyClock::now());
}

void Relay::give_back_handshake(const std::string& address) {
  std::lock_guard lock(gate_mutex_);
  give_back_gate_handshake(gate_, intake_limits(settings_), address, SteadyClock::now());
}

bool Relay::tell_handshake_refusal(const std::string& address) {
  std::lock_guard lock(gate_mutex_);
  return tell_gate_refusal(gate_, intake_limits(settings_), address, SteadyClock::now());
}

std::size_t Relay::intake_places() {
  std::lock_guard lock(gate_mutex_);
  return gate_.places;
}

void Relay::set_share(std::shared_ptr<SharedFolder> folder) {
  std::lock_guard lock(share_mutex_);
  share_ = std::move(folder);
}

std::shared_ptr<SharedFolder> Relay::share() {
  std::lock_guard lock(share_mutex_);
  return share_;
}

void Relay::set_verifier(IdTokenVerifier verifier) {
  std::lock_guard lock(verifier_mutex_);
  verifier_ = std::move(verifier);
}

std::optional<Result<GoogleIdentity, std::string>> Relay::verify_id_token(
    const std::string& token) {
  std::lock_guard lock(verifier_mutex_);
  // With no verifier installed the result is none, not a refusal. Because the verifier runs under
  // its mutex, token checks run one at a time.
  if (!verifier_) return std::nullopt;
  return verifier_(token);
}

void Relay::set_policy_saver(PolicySaver saver) {
  std::lock_guard lock(saver_mutex_);
  saver_ = std::move(saver);
}

void Relay::start_snapshot_watchdogs(const Envelopes& envelopes) {
  for (const auto& envelope : envelopes) {
    const auto* wanted = std::get_if<server::SnapshotWanted>(&envelope.message);
    if (!wanted) continue;
    // While the relay is going away, `self()` is empty and no watchdog is started.
    auto strong = self();
    if (!strong) continue;
    net::co_spawn(executor_,
                  snapshot_request_watchdog(std::move(strong), wanted->path, wanted->req),
                  net::detached);
  }
}

void Relay::push_envelopes(Envelopes& envelopes) {
  for (auto& envelope : envelopes) {
    // Each envelope is encoded once, and the same bytes go to every target outbox.
    EncodedMessage bytes = encode_shared(envelope.message);
    const Route& route = envelope.route;
    if (route.kind == Route::To || route.kind == Route::Among) {
      auto push_to = [&](std::uint16_t peer) {
        auto found = outboxes_.find(peer);
        // A target with no registered outbox is skipped without notice.
        if (found != outboxes_.end()) found->second->push(bytes, envelope.lane);
      };
      // A `To` route reaches `route.peer` and then any ids in `route.peers`; an `Among` route
      // reaches only `route.peers`.
      if (route.kind == Route::To) push_to(route.peer);
      for (std::uint16_t peer : route.peers) push_to(peer);
      continue;
    }
    for (auto& [peer, outbox] : outboxes_) {
      // Every other route kind reaches all registered outboxes; `EveryoneBut` leaves out
      // `route.peer`.
      if (route.kind == Route::EveryoneBut && peer == route.peer) continue;
      outbox->push(bytes, envelope.lane);
    }
  }
}

std::shared_ptr<Relay> relay_new(std::string session_name, const Bytes32& secret,
                                 const HostKeypair& keypair, boost::asio::any_io_executor executor,
                                 RelaySettings settings,
                                 std::vector<boost::asio::any_io_executor> connection_executors) {
  auto relay =
      std::make_shared<Relay>(std::move(session_name), secret, keypair, std::move(executor),
                              settings, std::move(connection_executors));
  std::lock_guard lock(relay->self_mutex_);
  // The weak self-reference is set only after construction, under the same mutex that `self()`
  // takes.
  relay->self_ = relay;
  return relay;
}

std::vector<PeerInfo> list_peers(Relay& relay) {
  return relay.read([](const Room& room) { return roster(room); });
}

std::vector<PeerInfo> list_away_peers(Relay& relay) {
  // The time is read before the room lock is taken, so the lock is not held for the clock read.
  const auto now = SteadyClock::now();
  return relay.read([&](const Room& room) { return away_people(room, now); });
}

void set_token_verifier(Relay& relay, IdTokenVerifier verifier) {
  relay.set_verifier(std::move(verifier));
}

}  // namespace velmora
