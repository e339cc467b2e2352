#pragma once
// One relay message before routing: what to send, on which lane of the outboxes, to whom. Room
// logic makes envelopes; the relay encodes and routes them.

#include <cstdint>
#include <memory>
#include <vector>

#include "proto/messages.hpp"

namespace velmora {

/// One encoded `ServerMessage`, shared read-only by every outbox that received it.
using EncodedMessage = std::shared_ptr<const std::vector<std::uint8_t>>;

/// The bytes of one relay message, shared by every outbox that receives it.
EncodedMessage encode_shared(const ServerMessage& message);

/// Which lane of an outbox a message takes.
struct Lane {
  enum Kind { Ordered = 0, Latest = 1 };
  Kind kind = Ordered;
  std::uint32_t key = 0;  ///< only for `Latest`: the stream whose newest message is kept

  /// The ordered lane: every message, in push order.
  static Lane ordered() { return {Ordered, 0}; }
  /// The newest-per-key lane under `key`.
  static Lane latest(std::uint32_t key) { return {Latest, key}; }
};

/// Key of the newest-per-key lane for a peer's live presence.
inline std::uint32_t presence_key(std::uint16_t peer) {
  return peer;
}
/// Key of the newest-per-key lane for a peer's live scene data.
inline std::uint32_t scene_live_key(std::uint16_t peer) {
  return 0x10000u + peer;
}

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
