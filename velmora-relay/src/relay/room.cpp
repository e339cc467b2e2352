/*
 * Small read and allocation helpers on the room's peer map, which is ordered by id, so the lists
 * they return come out ascending.
 */
#include "relay/room.hpp"

namespace velmora {

std::vector<PeerInfo> roster(const Room& room) {
  std::vector<PeerInfo> people;
  // Reserving ahead avoids regrowth, because the roster holds exactly one copy per peer.
  people.reserve(room.peers.size());
  for (const auto& [id, info] : room.peers) people.push_back(info);
  return people;
}

std::vector<std::uint16_t> admin_ids(const Room& room) {
  std::vector<std::uint16_t> ids;
  for (const auto& [id, info] : room.peers) {
    if (is_admin_role(info.role)) ids.push_back(id);
  }
  return ids;
}

std::uint16_t allocate_peer_id(Room& room) {
  // At most 32 people are in the room, so a free id turns up within 33 candidates.
  while (true) {
    const std::uint16_t candidate = room.next_peer_id;
    // After 65535 the counter goes back to 1.
    room.next_peer_id = candidate == 65535 ? 1 : static_cast<std::uint16_t>(candidate + 1);
    // Zero is never handed out, and ids still in the room are passed over.
    if (candidate != 0 && !room.peers.contains(candidate)) return candidate;
  }
}

Role peer_role(const Room& room, std::uint16_t peer) {
  auto found = room.peers.find(peer);
  // An unknown id gets the weakest role, so role checks on a departed peer refuse rather than
  // fail.
  return found == room.peers.end() ? Role::Viewer : found->second.role;
}

}  // namespace velmora
