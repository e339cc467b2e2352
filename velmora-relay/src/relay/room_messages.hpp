#pragma once
// The room's handling of what admitted peers send: pings, presence and editor status here;
// documents and scenes extend `dispatch_peer_message`. Every function runs under the room lock
// and returns envelopes for the caller to route after releasing it.

#include <cstdint>
#include <string>

#include "proto/messages.hpp"
#include "relay/envelope.hpp"
#include "relay/room.hpp"

namespace velmora {

/// Largest `ClientMessage::Presence` data passed on; longer data is dropped.
inline constexpr std::size_t max_presence_bytes = 1024;
/// Largest `ClientMessage::State` data passed on; longer data is dropped.
inline constexpr std::size_t max_state_bytes = 8192;

/// Handles one message of an admitted peer; what can't be used is dropped without an answer.
Envelopes dispatch_peer_message(Room& room, std::uint16_t sender, ClientMessage message);

/// Takes the peer out of one scene (its subscription or its wait for a snapshot).
Envelopes leave_scene(Room& room, std::uint16_t peer, const std::string& path);

/// Gives a still-waiting snapshot request to another provider, or opens the scene without one.
Envelopes retry_snapshot_request(Room& room, const std::string& path, std::uint32_t req);

}  // namespace velmora
