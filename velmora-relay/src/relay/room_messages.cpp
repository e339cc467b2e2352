/*
 * Routes each message of an admitted peer to its handler through `std::visit`. Presence and editor
 * state are stored here. Scene messages go to the scene functions.
 */
#include "relay/room_messages.hpp"

namespace velmora {
namespace {

Envelopes on_presence(Room& room, std::uint16_t sender, client::Presence& message) {
  // Oversized presence is dropped with no answer and doesn't replace the stored copy.
  if (message.data.size() > max_presence_bytes) return {};
  // Only the latest presence per sender is kept.
  room.presence[sender] = message.data;
  // The lane is keyed by sender, and the sender is left out of the route.
  return {Envelope{Lane::latest(presence_key(sender)),
                   server::Presence{sender, std::move(message.data)}, Route::everyone_but(sender)}};
}

Envelopes on_state(Room& room, std::uint16_t sender, client::State& message) {
  // Oversized state is dropped the same way, with its own limit.
  if (message.data.size() > max_state_bytes) return {};
  room.states[sender] = message.data;
  // State goes on the ordered lane, unlike presence.
  return {ordered(server::State{sender, std::move(message.data)}, Route::everyone_but(sender))};
}

// One handler per message kind; kinds that the session takes elsewhere (sign-in, files,
// documents, admin actions, leaving) and a Join after admission give nothing.
struct Dispatch {
  Room& room;
  std::uint16_t sender;

  // A ping is answered only to its sender, echoing its `t`.
  Envelopes operator()(client::Ping& m) { return {ordered(server::Pong{m.t}, Route::to(sender))}; }
  Envelopes operator()(client::Presence& m) { return on_presence(room, sender, m); }
  Envelopes operator()(client::State& m) { return on_state(room, sender, m); }
  Envelopes operator()(client::SceneOpen& m) { return open_scene(room, sender, m); }
  Envelopes operator()(client::SceneClose& m) { return leave_scene(room, sender, m.path); }
  Envelopes operator()(client::SceneOp& m) { return add_scene_op(room, sender, m); }
  Envelopes operator()(client::SceneLive& m) { return pass_scene_live(room, sender, m); }
  Envelopes operator()(client::SceneNote& m) { return pass_scene_note(room, sender, m); }
  Envelopes operator()(client::Snapshot& m) { return hand_over_snapshot(room, sender, m); }
  // Any kind without its own overload lands here and produces no envelopes.
  template <class Other>
  Envelopes operator()(Other&) {
    return {};
  }
};

}  // namespace

Envelopes dispatch_peer_message(Room& room, std::uint16_t sender, ClientMessage message) {
  // A fresh `Dispatch` per message binds the room and sender for that one visit.
  return std::visit(Dispatch{room, sender}, message);
}

}  // namespace velmora
