#pragma once
// A peer's departure when its session ends, the snapshot watchdogs, and the withdrawal of a
// blocked account's resume tokens.

#include <cstdint>
#include <string>

#include "relay/envelope.hpp"
#include "relay/relay.hpp"

namespace velmora {

/// Ends the outbox, unregisters it, takes the peer out of the room and tells the others.
void depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox);

/// Starts a watchdog for every `SnapshotWanted` in the list (call right before routing it).
void watch_snapshot_requests(Relay& relay, const Envelopes& envelopes);

/// Removes every resume entry of this account, live or not; call under the room lock.
void forget_resume_entries(Room& room, const std::string& email);

}  // namespace velmora
