#pragma once
// A peer's departure when its session ends, however it ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "relay/relay.hpp"

namespace velmora {

/// Ends the outbox, discards the peer's unfinished uploads, unregisters the outbox, takes the
/// peer out of the room and tells the others.
void depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox);

/// Runs an admitted peer's `session`, then `depart`, whichever way the session ends: an
/// exception (out of memory in a reassembly, say) is passed on after the departure, so no
/// ghost keeps a place, a live resume entry, an outbox or temporary files.
boost::asio::awaitable<void> run_then_depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox,
                                             boost::asio::awaitable<void> session);

}  // namespace velmora
