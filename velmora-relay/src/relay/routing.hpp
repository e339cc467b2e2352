#pragma once
// Routing: each envelope is encoded once and pushed into the outboxes its route names.

#include <mutex>

#include "relay/envelope.hpp"
#include "relay/relay.hpp"

namespace velmora {

/// Encodes each envelope once and pushes it, in list order, into the outboxes of its route;
/// a message for a peer without an outbox is dropped. Call without the room lock held.
void route_messages(Relay& relay, Envelopes envelopes);

/// Routes a room operation's envelopes in the room's order: takes the registry lock before it
/// releases the held room lock, then pushes (no encoding happens under the room lock).
void route_in_room_order(Relay& relay, std::unique_lock<std::mutex>& room_lock,
                         Envelopes envelopes);

/// The bytes of one relay message, shared by every outbox that receives it.
EncodedMessage encode_shared(const ServerMessage& message);

}  // namespace velmora
