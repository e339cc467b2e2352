#pragma once
// The room's handling of what admitted peers send: pings, presence and editor status here,
// scenes (scenes.hpp) through the same dispatcher; documents are the session's own hook
// (documents.hpp, run outside the room lock). Every function runs under the room lock and
// returns envelopes for the caller to route after releasing it.

#include <cstdint>
#include <string>

#include "proto/messages.hpp"
#include "relay/envelope.hpp"
#include "relay/room.hpp"
#include "relay/scenes.hpp"

namespace velmora {

/// Largest `ClientMessage::Presence` data passed on; longer data is dropped.
inline constexpr std::size_t max_presence_bytes = 1024;
/// Largest `ClientMessage::State` data passed on; longer data is dropped.
inline constexpr std::size_t max_state_bytes = 8192;

/// Handles one message of an admitted peer; what can't be used is dropped without an answer,
/// except a viewer's scene operation, which is refused.
Envelopes dispatch_peer_message(Room& room, std::uint16_t sender, ClientMessage message);

}  // namespace velmora
