#include "relay/room_messages.hpp"

namespace velmora {
namespace {

Envelopes on_presence(Room& room, std::uint16_t sender, client::Presence& message) {
  if (message.data.size() > max_presence_bytes) return {};
  room.presence[sender] = message.data;
  return {Envelope{Lane::latest(presence_key(sender)),
                   server::Presence{sender, std::move(message.data)}, Route::everyone_but(sender)}};
}

Envelopes on_state(Room& room, std::uint16_t sender, client::State& message) {
  if (message.data.size() > max_state_bytes) return {};
  room.states[sender] = message.data;
  return {ordered(server::State{sender, std::move(message.data)}, Route::everyone_but(sender))};
}

}  // namespace

Envelopes dispatch_peer_message(Room& room, std::uint16_t sender, ClientMessage message) {
  if (auto* ping = std::get_if<client::Ping>(&message)) {
    return {ordered(server::Pong{ping->t}, Route::to(sender))};
  }
  if (auto* presence = std::get_if<client::Presence>(&message)) {
    return on_presence(room, sender, *presence);
  }
  if (auto* state = std::get_if<client::State>(&message)) return on_state(room, sender, *state);
  // A Join after admission is ignored; documents and scenes are handled by their own code.
  return {};
}

Envelopes leave_scene(Room& room, std::uint16_t peer, const std::string& path) {
  auto found = room.scenes.find(path);
  if (found == room.scenes.end()) return {};
  found->second.subscribers.erase(peer);
  found->second.waiting.erase(peer);
  return {};
}

Envelopes retry_snapshot_request(Room&, const std::string&, std::uint32_t) {
  return {};
}

}  // namespace velmora
