#include "relay/roles.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "relay/admission.hpp"

namespace velmora {

Result<void, Refusal> check_role_change(const Room& room, std::optional<std::uint16_t> actor,
                                        std::uint16_t target, std::optional<Role> role) {
  Role actor_role = Role::Owner;
  if (actor) {
    auto found = room.peers.find(*actor);
    if (found == room.peers.end()) return unexpected(Refusal("you're not in the session"));
    actor_role = found->second.role;
    if (!is_admin_role(actor_role)) return unexpected(Refusal("only admins can do that"));
  }
  auto found = room.peers.find(target);
  if (found == room.peers.end()) return unexpected(Refusal("they already left"));
  if (actor && *actor == target) return unexpected(Refusal("you can't change your own role"));
  const Role target_role = found->second.role;
  if (target_role == Role::Owner) return unexpected(Refusal("the host can't be changed"));
  if (actor_role != Role::Owner && actor_role <= target_role) {
    return unexpected(Refusal("only the host can change other admins"));
  }
  if (role && *role == Role::Owner) return unexpected(Refusal("there's only one owner: the host"));
  return {};
}

Result<Envelopes, Refusal> change_role(Room& room, std::optional<std::uint16_t> actor,
                                       std::uint16_t target, Role role) {
  auto allowed = check_role_change(room, actor, target, role);
  if (!allowed) return unexpected(std::move(allowed.error()));
  PeerInfo& info = room.peers.at(target);
  if (info.role == role) return Envelopes{};
  info.role = role;
  if (ResumeEntry* entry = live_resume_entry(room, target)) entry->role = role;
  if (info.email) room.policy.roles[*info.email] = role;
  Envelopes envelopes;
  envelopes.push_back(ordered(server::PeerUpdated{info}, Route::everyone()));
  return envelopes;
}

Envelopes settle_blocked_accounts(Room& room, const std::set<std::string>& before) {
  std::vector<std::string> added;
  std::set_difference(room.policy.banned.begin(), room.policy.banned.end(), before.begin(),
                      before.end(), std::back_inserter(added));
  for (const auto& email : added) forget_resume_entries(room, email);
  if (room.policy.banned == before) return {};
  return blocked_list_for_admins(room);
}

Envelopes blocked_list_for_admins(const Room& room) {
  const std::vector<std::string> blocked(room.policy.banned.begin(), room.policy.banned.end());
  Envelopes envelopes;
  for (std::uint16_t admin : admin_ids(room)) {
    envelopes.push_back(ordered(server::Blocked{blocked}, Route::to(admin)));
  }
  return envelopes;
}

}  // namespace velmora
