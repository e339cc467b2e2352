#include "relay/routing.hpp"

namespace velmora {

EncodedMessage encode_shared(const ServerMessage& message) {
  return std::make_shared<const std::vector<std::uint8_t>>(encode_server_message(message));
}

void route_messages(Relay& relay, Envelopes envelopes) {
  if (envelopes.empty()) return;
  // One registry lock for the whole list keeps its envelopes contiguous in every outbox.
  std::lock_guard lock(relay.outboxes_mutex);
  for (auto& envelope : envelopes) {
    EncodedMessage bytes = encode_shared(envelope.message);
    const Route route = envelope.route;
    if (route.kind == Route::To) {
      auto found = relay.outboxes.find(route.peer);
      if (found != relay.outboxes.end()) found->second->push(bytes, envelope.lane);
      continue;
    }
    for (auto& [peer, outbox] : relay.outboxes) {
      if (route.kind == Route::EveryoneBut && peer == route.peer) continue;
      outbox->push(bytes, envelope.lane);
    }
  }
}

}  // namespace velmora
