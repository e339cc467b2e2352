#include "relay/routing.hpp"

namespace velmora {

namespace {

// Pushes every envelope into the outboxes of its route; the registry lock is held.
void push_envelopes(Relay& relay, Envelopes& envelopes) {
  for (auto& envelope : envelopes) {
    EncodedMessage bytes = encode_shared(envelope.message);
    const Route& route = envelope.route;
    if (route.kind == Route::To || route.kind == Route::Among) {
      auto push_to = [&](std::uint16_t peer) {
        auto found = relay.outboxes.find(peer);
        if (found != relay.outboxes.end()) found->second->push(bytes, envelope.lane);
      };
      if (route.kind == Route::To) push_to(route.peer);
      for (std::uint16_t peer : route.peers) push_to(peer);
      continue;
    }
    for (auto& [peer, outbox] : relay.outboxes) {
      if (route.kind == Route::EveryoneBut && peer == route.peer) continue;
      outbox->push(bytes, envelope.lane);
    }
  }
}

}  // namespace

EncodedMessage encode_shared(const ServerMessage& message) {
  return std::make_shared<const std::vector<std::uint8_t>>(encode_server_message(message));
}

void route_messages(Relay& relay, Envelopes envelopes) {
  if (envelopes.empty()) return;
  // One registry lock for the whole list keeps its envelopes contiguous in every outbox.
  std::lock_guard lock(relay.outboxes_mutex);
  push_envelopes(relay, envelopes);
}

void route_in_room_order(Relay& relay, std::unique_lock<std::mutex>& room_lock,
                         Envelopes envelopes) {
  if (envelopes.empty()) {
    room_lock.unlock();
    return;
  }
  // Taking the registry before letting the room go means no later room decision can reach an
  // outbox before this one: peers see scene operations and updates in the room's order.
  std::lock_guard lock(relay.outboxes_mutex);
  room_lock.unlock();
  push_envelopes(relay, envelopes);
}

}  // namespace velmora
