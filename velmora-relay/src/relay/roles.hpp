#pragma once
// The admin rules on the room: who may change whose role or remove whom, the role change itself,
// and what a change of the blocked accounts brings with it. The host acts with the rights of
// `Owner` without being a peer (an actor of none).

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "relay/envelope.hpp"
#include "relay/room.hpp"

namespace velmora {

/// A refusal of an admin action, as the peer or the host is told it.
using Refusal = std::string;

/// Whether `actor` (none: the host) may change `target`'s role to `role`, or remove it when
/// `role` is none; gives the refusal text otherwise.
Result<void, Refusal> check_role_change(const Room& room, std::optional<std::uint16_t> actor,
                                        std::uint16_t target, std::optional<Role> role);

/// Changes a role when the rules allow: the peer, its live resume entry and its account's entry
/// in `roles` take the role, and everyone gets `PeerUpdated` (nothing when the role is unchanged).
Result<Envelopes, Refusal> change_role(Room& room, std::optional<std::uint16_t> actor,
                                       std::uint16_t target, Role role);

/// What a removal did in the room: whether its person was in the room (their connection is then
/// told and ended), and what admins are told of a block.
struct PersonRemoval {
  bool in_room = false;
  Envelopes envelopes;
};

/// Takes away a person's place when the rules allow (as for a role change, without a new role):
/// `target` names a person in the room, or one in their comeback window (whose resume entries of
/// that id are no longer live and still valid at `now`; the rules then take the role stored
/// with them). Their resume entries go, so a comeback must ask again; with `ban`, their Google
/// account (if any) is blocked. "they already left" when the id names neither.
Result<PersonRemoval, Refusal> remove_person(Room& room, std::optional<std::uint16_t> actor,
                                             std::uint16_t target, bool ban,
                                             std::chrono::steady_clock::time_point now);

/// The people in their comeback window whom a removal can reach: as the room showed them when
/// they left, with the role their place keeps, ascending id, each id once and none that is in
/// the room.
std::vector<PeerInfo> away_people(const Room& room, std::chrono::steady_clock::time_point now);

/// The policy-change rule, for a room change that touched `banned`: the resume entries of
/// accounts blocked since `before` go, and every admin gets the blocked list when it differs
/// from `before`.
Envelopes settle_blocked_accounts(Room& room, const std::set<std::string>& before);

/// `Blocked` with the blocked accounts in ascending order, for every admin in the room.
Envelopes blocked_list_for_admins(const Room& room);

}  // namespace velmora
