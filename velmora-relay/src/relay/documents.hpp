#pragma once
// Shared text documents at the relay: its own CRDT copy of each, who has it open, and the
// updates passed between the editors. Every function runs under the room lock and returns
// envelopes for the caller to route.

#include <cstddef>
#include <cstdint>

#include "proto/messages.hpp"
#include "relay/envelope.hpp"
#include "relay/room.hpp"

namespace velmora {

/// Largest text of a document open and largest document update accepted.
inline constexpr std::size_t max_doc_bytes = 4 * 1024 * 1024;
/// Most documents the relay keeps; a new path beyond that is ignored.
inline constexpr std::size_t max_docs = 1024;

/// Opens a document for the sender and sends it the relay's whole copy. The first editor's open
/// of a path seeds the copy from its text; a `Viewer` may not write, so its open of a new path
/// makes an empty copy that the first editor's open fills (the viewers get that as an update).
/// Bad paths, oversized texts and a full table are ignored.
Envelopes open_document(Room& room, std::uint16_t sender, client::DocOpen& message);

/// Applies an update to the relay's copy and passes it to the other subscribers; the copy then
/// counts as seeded, so no later open replaces it. Updates from viewers, from non-subscribers,
/// oversized or that don't apply are dropped.
Envelopes update_document(Room& room, std::uint16_t sender, client::DocUpdate& message);

/// Ends the sender's subscription; the document stays.
Envelopes close_document(Room& room, std::uint16_t sender, const client::DocClose& message);

}  // namespace velmora
