/*
 * Applies the room's admin rules for role changes, removals and blocked accounts. The acting role
 * comes first: no actor means the host acting as `Owner`, and otherwise the actor must be an admin
 * in the room. Then `check_target` tests the target's role. A removal has two paths. A person in
 * the room loses their live resume entry. A person in their comeback window loses every
 * still-valid entry, and each entry is checked with the role stored in it. With a ban, the
 * accounts move into `banned`, and `settle_blocked_accounts` forgets their resume entries and
 * tells admins the new list.
 */
#include "relay/roles.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "relay/admission.hpp"

namespace velmora {

namespace {

// The role the actor acts with: `Owner` for the host, its own for an admin in the room.
Result<Role, Refusal> acting_role(const Room& room, std::optional<std::uint16_t> actor) {
  // No actor means the host, which acts as `Owner` without being looked up among the peers.
  if (!actor) return Role::Owner;
  auto found = room.peers.find(*actor);
  if (found == room.peers.end()) return unexpected(Refusal("you're not in the session"));
  // A peer below admin is refused here, so later checks only compare admins or the host against
  // the target.
  if (!is_admin_role(found->second.role)) return unexpected(Refusal("only admins can do that"));
  return found->second.role;
}

// The rules on a target that is there, holding `target_role`.
Result<void, Refusal> check_target(std::optional<std::uint16_t> actor, Role actor_role,
                                   std::uint16_t target, Role target_role,
                                   std::optional<Role> role) {
  // The checks run in this order, so someone acting on themselves hears about that rather than
  // about rank.
  if (actor && *actor == target) return unexpected(Refusal("you can't change your own role"));
  if (target_role == Role::Owner) return unexpected(Refusal("the host can't be changed"));
  // Outside the host, the actor must rank strictly above the target: an admin acting on another
  // admin gets `Admin <= Admin` and is refused.
  if (actor_role != Role::Owner && actor_role <= target_role) {
    return unexpected(Refusal("only the host can change other admins"));
  }
  // A removal passes no role, so only a role change can hit this refusal.
  if (role && *role == Role::Owner) return unexpected(Refusal("there's only one owner: the host"));
  return {};
}

// The resume entries of a person in their comeback window: `peer`'s, no longer live, still valid.
std::vector<std::map<Token16, ResumeEntry>::iterator> away_entries(
    Room& room, std::uint16_t peer, std::chrono::steady_clock::time_point now) {
  std::vector<std::map<Token16, ResumeEntry>::iterator> found;
  for (auto it = room.resume.begin(); it != room.resume.end(); ++it) {
    const ResumeEntry& entry = it->second;
    // An entry with no `expires` counts as still valid. One that expires exactly at `now` counts
    // as gone.
    if (!entry.live && entry.peer == peer && !(entry.expires && *entry.expires <= now)) {
      found.push_back(it);
    }
  }
  return found;
}

// Blocks the accounts: they leave `allow` and `roles` and join `banned`, with what that brings.
Envelopes block_accounts(Room& room, const std::vector<std::string>& emails) {
  // The copy taken before the loop lets `settle_blocked_accounts` find which accounts this call
  // newly blocked.
  const std::set<std::string> before = room.policy.banned;
  for (const std::string& email : emails) {
    room.policy.allow.erase(email);
    // Dropping the stored role and allow entry means a later unblock doesn't bring back the old
    // standing.
    room.policy.roles.erase(email);
    room.policy.banned.insert(email);
  }
  return settle_blocked_accounts(room, before);
}

// A person in the room: their live resume entry goes, and their account when blocked.
Result<PersonRemoval, Refusal> remove_from_room(Room& room, std::optional<std::uint16_t> actor,
                                                std::uint16_t target, bool ban) {
  // The role-change rules apply with no new role, so this also confirms the actor and finds the
  // target among the peers.
  auto allowed = check_role_change(room, actor, target, std::nullopt);
  if (!allowed) return unexpected(std::move(allowed.error()));
  // Only the live entry of this peer id is erased here; other entries of the account go through
  // the ban's settling, if there is a ban.
  std::erase_if(room.resume,
                [&](const auto& item) { return item.second.live && item.second.peer == target; });
  PersonRemoval removal{true, {}};
  const std::optional<std::string>& email = room.peers.at(target).email;
  // A ban on a peer with no email blocks nothing and leaves `envelopes` empty.
  if (ban && email) removal.envelopes = block_accounts(room, {*email});
  return removal;
}

// A person in their comeback window: the places they could come back into go, and their
// account when blocked.
Result<PersonRemoval, Refusal> remove_away(Room& room, std::optional<std::uint16_t> actor,
                                           std::uint16_t target, bool ban,
                                           std::chrono::steady_clock::time_point now) {
  auto acting = acting_role(room, actor);
  if (!acting) return unexpected(std::move(acting.error()));
  auto entries = away_entries(room, target, now);
  // An id that is neither in the room nor in a valid comeback window ends here.
  if (entries.empty()) return unexpected(Refusal("they already left"));
  std::vector<std::string> emails;
  for (auto it : entries) {
    // Every entry is checked before any is erased, so one refused entry leaves all of them in
    // place.
    auto allowed = check_target(actor, *acting, target, it->second.role, std::nullopt);
    if (!allowed) return unexpected(std::move(allowed.error()));
    if (it->second.identity) emails.push_back(it->second.identity->email);
  }
  // Erasing one map element leaves the other collected iterators valid, so the entries can be
  // erased one by one.
  for (auto it : entries) room.resume.erase(it);
  // `in_room` is false because no connection of this person is open.
  PersonRemoval removal{false, {}};
  if (ban && !emails.empty()) removal.envelopes = block_accounts(room, emails);
  return removal;
}

}  // namespace

Result<void, Refusal> check_role_change(const Room& room, std::optional<std::uint16_t> actor,
                                        std::uint16_t target, std::optional<Role> role) {
  auto acting = acting_role(room, actor);
  if (!acting) return unexpected(std::move(acting.error()));
  // The actor is checked before the target, so an outsider is refused even when the target has
  // left.
  auto found = room.peers.find(target);
  if (found == room.peers.end()) return unexpected(Refusal("they already left"));
  return check_target(actor, *acting, target, found->second.role, role);
}

Result<Envelopes, Refusal> change_role(Room& room, std::optional<std::uint16_t> actor,
                                       std::uint16_t target, Role role) {
  auto allowed = check_role_change(room, actor, target, role);
  if (!allowed) return unexpected(std::move(allowed.error()));
  PeerInfo& info = room.peers.at(target);
  // Setting the same role again changes nothing and sends no `PeerUpdated`.
  if (info.role == role) return Envelopes{};
  info.role = role;
  // The live resume entry takes the role too, so a comeback on this token keeps it.
  if (ResumeEntry* entry = live_resume_entry(room, target)) entry->role = role;
  // Storing the role by account gives it to the person when they join again.
  if (info.email) room.policy.roles[*info.email] = role;
  Envelopes envelopes;
  envelopes.push_back(ordered(server::PeerUpdated{info}, Route::everyone()));
  return envelopes;
}

Result<PersonRemoval, Refusal> remove_person(Room& room, std::optional<std::uint16_t> actor,
                                             std::uint16_t target, bool ban,
                                             std::chrono::steady_clock::time_point now) {
  // A peer id in the room takes the in-room path; any other id is looked for among the comeback
  // windows.
  if (room.peers.contains(target)) return remove_from_room(room, actor, target, ban);
  return remove_away(room, actor, target, ban, now);
}

std::vector<PeerInfo> away_people(const Room& room, std::chrono::steady_clock::time_point now) {
  // Keying by peer id gives ascending order and one entry per id. When several tokens share an id,
  // the last in token order wins.
  std::map<std::uint16_t, PeerInfo> away;
  for (const auto& [token, entry] : room.resume) {
    const bool valid = !(entry.expires && *entry.expires <= now);
    // Entries are skipped when live, expired, without a `seen` record, or for an id that is back
    // in the room.
    if (entry.live || !valid || !entry.seen || room.peers.contains(entry.peer)) continue;
    PeerInfo info = *entry.seen;
    // The role comes from the entry, not from `seen`, so a change made while the person was away
    // shows.
    info.role = entry.role;
    away.insert_or_assign(entry.peer, std::move(info));
  }
  std::vector<PeerInfo> people;
  for (auto& [id, info] : away) people.push_back(std::move(info));
  return people;
}

Envelopes settle_blocked_accounts(Room& room, const std::set<std::string>& before) {
  std::vector<std::string> added;
  // Both sets are sorted, as `set_difference` needs. For example, a `before` of {a} and a `banned`
  // of {a, b} give {b}.
  std::set_difference(room.policy.banned.begin(), room.policy.banned.end(), before.begin(),
                      before.end(), std::back_inserter(added));
  for (const auto& email : added) forget_resume_entries(room, email);
  // The list is sent on any difference, so an unblock alone also reaches admins, though it forgets
  // no entries.
  if (room.policy.banned == before) return {};
  return blocked_list_for_admins(room);
}

Envelopes blocked_list_for_admins(const Room& room) {
  // Copying from the set gives the accounts in ascending order.
  const std::vector<std::string> blocked(room.policy.banned.begin(), room.policy.banned.end());
  Envelopes envelopes;
  for (std::uint16_t admin : admin_ids(room)) {
    envelopes.push_back(ordered(server::Blocked{blocked}, Route::to(admin)));
  }
  return envelopes;
}

}  // namespace velmora
