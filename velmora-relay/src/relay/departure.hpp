#pragma once
// A peer's departure when its session ends.

#include <cstdint>

#include "relay/relay.hpp"

namespace velmora {

/// Ends the outbox, discards the peer's unfinished uploads, unregisters the outbox, takes the
/// peer out of the room and tells the others.
void depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox);

}  // namespace velmora
