#pragma once
// One relay message before routing: what to send, on which lane, to whom.

#include <cstdint>
#include <vector>

#include "proto/messages.hpp"
#include "relay/outbox.hpp"

namespace velmora {

/// The peers an envelope goes to.
struct Route {
  enum Kind { To = 0, Everyone = 1, EveryoneBut = 2, Among = 3 };
  Kind kind = Everyone;
  std::uint16_t peer = 0;            ///< for `To` and `EveryoneBut`
  std::vector<std::uint16_t> peers;  ///< for `Among`, ascending

  /// That one peer.
  static Route to(std::uint16_t peer) { return {To, peer, {}}; }
  /// Every registered outbox.
  static Route everyone() { return {Everyone, 0, {}}; }
  /// Every registered outbox except that peer's.
  static Route everyone_but(std::uint16_t peer) { return {EveryoneBut, peer, {}}; }
  /// Each of these peers: one encoding for all of them, the same as one `To` per peer.
  static Route among(std::vector<std::uint16_t> peers) { return {Among, 0, std::move(peers)}; }
};

/// One outgoing message before routing.
struct Envelope {
  Lane lane;
  ServerMessage message;
  Route route;
};

/// An envelope on the ordered lane.
inline Envelope ordered(ServerMessage message, Route route) {
  return Envelope{Lane::ordered(), std::move(message), route};
}

using Envelopes = std::vector<Envelope>;

}  // namespace velmora
