/*
 * Turns each message read from the relay into shared-state changes, queued events, document
 * deliveries or a hand-off to the file thread. read_session_messages loops on receive_message and
 * hands each message to route_when_room, which applies it inside with_session and, when the event
 * or delivery queue is full, waits for room and routes the same message again. Router picks the
 * handling per message type; records bound for poll() are moved into the queue only when they fit,
 * so a retry finds them intact. The loop ends on a read error, a cancelled wait or a Denied
 * answer.
 */
#include "net/reader.hpp"

#include <algorithm>

namespace velmora {
namespace {

namespace net = boost::asio;

// An empty Routed: the message is fully handled here.
Routed done() {
  return {};
}

// Queues the relay's record as the event itself; on `Full` the record is handed back untouched.
template <class Record>
Routed queue_or_full(SharedState& state, Record& record) {
  // queue_event must leave `event` intact on Full, because the record is moved back out of it for
  // the next attempt.
  NetEvent event{std::move(record)};
  if (queue_event(state, std::move(event)) != Queued::Full) return done();
  record = std::move(std::get<Record>(event));
  return {Routed::Full, {}, {}};
}

Routed deliver(SharedState& state, std::string& path, DocDeliveryKind kind, Bytes& data) {
  // Moved only once it fits, so a full queue leaves the message as it was.
  if (!delivery_fits(state, data.size() + path.size())) return {Routed::Full, {}, {}};
  (void)queue_delivery(state, DocDelivery{std::move(path), kind, std::move(data)});
  return done();
}

Routed put_peer(SharedState& state, const PeerInfo& peer) {
  // insert_or_assign replaces an existing entry, so a join of a known id and an update are handled
  // alike.
  state.roster.insert_or_assign(peer.id, peer);
  push_roster_event(state);
  return done();
}

double ping_ms(std::uint64_t sent_us, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch counts as 0 rather than a negative time.
  const std::int64_t now_us = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
  const auto now_unsigned = static_cast<std::uint64_t>(now_us);
  // A send time at or after now gives 0 instead of wrapping; sent at 1,000,000 µs with now at
  // 1,012,500 µs gives 12.5 ms.
  if (sent_us >= now_unsigned) return 0;
  return static_cast<double>(now_unsigned - sent_us) / 1000.0;
}

struct Router {
  SharedState& state;
  std::chrono::system_clock::time_point now;

  Routed operator()(server::Welcome&) { return done(); }
  Routed operator()(server::Pending&) { return done(); }
  // Denied carries the relay's reason out, and the reader ends the session with it.
  Routed operator()(server::Denied& m) { return {Routed::Denied, m.reason, {}}; }
  Routed operator()(server::PeerJoined& m) { return put_peer(state, m.peer); }
  Routed operator()(server::PeerUpdated& m) {
    Routed routed = put_peer(state, m.peer);
    // Only an update of the own peer sets own_viewer; for anyone else it stays empty and the file
    // thread hears nothing.
    if (state.me == m.peer.id) routed.own_viewer = m.peer.role == Role::Viewer;
    return routed;
  }
  Routed operator()(server::PeerLeft& m) {
    state.roster.erase(m.id);
    // The leaver's live presence goes with its roster entry.
    state.remote_presence.erase(m.id);
    push_roster_event(state);
    return done();
  }
  Routed operator()(server::Requests& m) { return queue_or_full(state, m); }
  Routed operator()(server::Blocked& m) { return queue_or_full(state, m); }
  Routed operator()(server::NotAllowed& m) { return queue_or_full(state, m); }
  Routed operator()(server::Presence& m) {
    auto live = decode_presence_live(m.data);
    // Live presence is only stored, never queued as an event; data that doesn't decode is dropped.
    if (live) state.remote_presence.insert_or_assign(m.from, *live);
    return done();
  }
  Routed operator()(server::State& m) {
    auto status = decode_presence_state(m.data);
    // A state that doesn't decode is dropped, and the queue result is ignored, so this event is
    // not retried when full.
    if (status) (void)queue_event(state, net_event::State{m.from, std::move(*status)});
    return done();
  }
  Routed operator()(server::DocState& m) {
    return deliver(state, m.path, DocDeliveryKind::State, m.update);
  }
  Routed operator()(server::DocUpdate& m) {
    return deliver(state, m.path, DocDeliveryKind::Update, m.update);
  }
  Routed operator()(server::SceneReady& m) { return queue_or_full(state, m); }
  Routed operator()(server::SceneOp& m) { return queue_or_full(state, m); }
  Routed operator()(server::SceneLive& m) {
    // Older queued live updates of the same sender and path are removed first, so at most the
    // newest one waits.
    drop_queued_scene_live(state, m.path, m.from);
    (void)queue_event(state, std::move(m));
    return done();
  }
  Routed operator()(server::SceneNote& m) { return queue_or_full(state, m); }
  Routed operator()(server::SnapshotWanted& m) { return queue_or_full(state, m); }
  Routed operator()(server::Pong& m) {
    // An order mark of the file thread: where the host's handling of this editor's messages
    // stands, not a time.
    if (is_order_mark(m.t)) return {Routed::ForFiles, {}, {}};
    state.ping_ms = ping_ms(m.t, now);
    (void)queue_event(state, net_event::Ping{state.ping_ms});
    return done();
  }
  // File messages change nothing here; the reader passes them to the file thread.
  Routed operator()(server::FilesList&) { return {Routed::ForFiles, {}, {}}; }
  Routed operator()(server::FilesOff&) { return {Routed::ForFiles, {}, {}}; }
  Routed operator()(server::FileData&) { return {Routed::ForFiles, {}, {}}; }
  Routed operator()(server::FileGone&) { return {Routed::ForFiles, {}, {}}; }
  Routed operator()(server::FileChanged&) { return {Routed::ForFiles, {}, {}}; }
  Routed operator()(server::FileRefused&) { return {Routed::ForFiles, {}, {}}; }
};

// Counter growth of the receiver since the last update of the shared state.
struct CounterBase {
  std::uint64_t msgs = 0, bytes = 0;
  void add(SharedState& state, const ClientReceiver& receiver) {
    const std::uint64_t now_msgs = receiver.msgs(), now_bytes = receiver.bytes();
    // The receiver's counts are running totals, so only the growth is added: a total of 10
    // messages after 7 adds 3.
    state.msgs_in += now_msgs - msgs;
    state.bytes_in += now_bytes - bytes;
    msgs = now_msgs;
    bytes = now_bytes;
  }
};

// Routes one message, waiting while there is no room; gives what routing did, or none when
// the session isn't the current one any more (the message is then dropped) or the reader was
// cancelled (`cancelled`).
net::awaitable<std::optional<Routed>> route_when_room(const SessionScope& scope,
                                                      ServerMessage& message, CounterBase& counters,
                                                      const ClientReceiver& receiver,
                                                      bool& cancelled) {
  while (true) {
    // The room epoch is read before routing, so room freed after this point is measured against it
    // rather than missed.
    const auto seen = scope.shared->room_epoch();
    std::optional<Routed> routed;
    (void)with_session(scope, [&](SharedState& state) {
      counters.add(state, receiver);
      routed = route_message(state, message, std::chrono::system_clock::now());
    });
    if (!routed) co_return std::nullopt;
    if (routed->kind != Routed::Full) co_return routed;
    // A false wait ends the reader as cancelled instead of retrying.
    if (!co_await scope.shared->wait_for_room_async(seen)) {
      cancelled = true;
      co_return std::nullopt;
    }
  }
}

}  // namespace

void drop_queued_scene_live(SharedState& state, std::string_view path, std::uint16_t from) {
  drop_queued_events(state, [&](const NetEvent& event) {
    const auto* live = std::get_if<net_event::SceneLive>(&event);
    return live && live->from == from && live->path == path;
  });
}

Routed route_message(SharedState& state, ServerMessage& message,
                     std::chrono::system_clock::time_point now) {
  return std::visit(Router{state, now}, message);
}

net::awaitable<ReaderEnd> read_session_messages(ClientReceiver receiver, SessionScope scope,
                                                FileSender files) {
  CounterBase counters;
  while (true) {
    // A failed read ends the reader as Lost with the error's description.
    auto message = co_await receive_message(receiver);
    if (!message) co_return ReaderEnd{ReaderEnd::Lost, describe(message.error())};
    bool cancelled = false;
    auto routed = co_await route_when_room(scope, *message, counters, receiver, cancelled);
    if (cancelled) co_return ReaderEnd{ReaderEnd::Lost, "connection closed"};
    // A message for a session that is no longer current is dropped, but reading goes on.
    if (!routed) continue;
    if (routed->kind == Routed::Denied) co_return ReaderEnd{ReaderEnd::Denied, routed->reason};
    // A viewer change is pushed without waiting, whatever kind the message was.
    if (routed->own_viewer) (void)files.push(file_command::Viewer{*routed->own_viewer});
    // With no file sender, file messages stop here.
    if (routed->kind == Routed::ForFiles && files) {
      // Waits while the file thread is behind; dropped when it has ended.
      FileCommand command = file_command::Server{std::move(*message)};
      (void)co_await files.send(command);
    }
  }
}

}  // namespace velmora
