#pragma once
// A bare room with people in it, for room logic tested without connections.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/envelope.hpp"
#include "relay/room.hpp"

namespace velmora::testing {

/// Puts a person with that id and role into the room.
inline void add_person(Room& room, std::uint16_t id, Role role,
                       std::optional<std::string> email = std::nullopt) {
  PeerInfo info;
  info.id = id;
  info.name = "Peer " + std::to_string(id);
  info.role = role;
  info.email = email;
  info.verified = email.has_value();
  room.peers[id] = info;
}

/// A room holding a person for each id and role, added in that order.
inline Room room_with(std::initializer_list<std::pair<std::uint16_t, Role>> people) {
  Room room;
  for (const auto& [id, role] : people) add_person(room, id, role);
  return room;
}

/// The peers an envelope reaches, for routes that name them.
inline std::vector<std::uint16_t> targets(const Envelope& envelope) {
  if (envelope.route.kind == Route::To) return {envelope.route.peer};
  return envelope.route.peers;
}

/// The messages of type M in a list of envelopes, with the peers each goes to.
template <class M>
std::vector<std::pair<M, std::vector<std::uint16_t>>> messages_of(const Envelopes& envelopes) {
  std::vector<std::pair<M, std::vector<std::uint16_t>>> found;
  for (const auto& envelope : envelopes) {
    if (auto* m = std::get_if<M>(&envelope.message)) found.emplace_back(*m, targets(envelope));
  }
  return found;
}

}  // namespace velmora::testing
