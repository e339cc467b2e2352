#include "relay/policy.hpp"

#include <algorithm>
#include <iterator>

#include "relay/admin.hpp"
#include "relay/departure.hpp"

namespace velmora {

namespace {

// Forgets the resume entries of every account in `now` that `before` didn't hold; gives
// whether the blocked set changed at all. Runs under the room lock.
bool settle_new_blocks(Room& room, const std::set<std::string>& before) {
  std::vector<std::string> added;
  std::set_difference(room.banned.begin(), room.banned.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  for (const auto& email : added) forget_resume_entries(room, email);
  return room.banned != before;
}

Role without_owner(Role role) {
  return role == Role::Owner ? Role::Admin : role;
}

}  // namespace

void apply_session_policy(Relay& relay, const PolicySettings& settings, bool open,
                          bool google_configured) {
  edit_room_policy(relay, [&](Room& room) {
    room.allow = settings.allow;
    room.banned = settings.banned;
    room.roles = settings.roles;
    room.default_role = without_owner(settings.default_role);
    room.ask = settings.require_approval && !open;
    room.require_google_online = settings.require_google_online && google_configured;
    room.local_owner = true;
  });
}

void allow_account(Relay& relay, const std::string& email) {
  edit_room_policy(relay, [&](Room& room) {
    room.banned.erase(email);
    room.allow.insert(email);
  });
}

void set_link_secret(Relay& relay, const Bytes32& secret) {
  std::lock_guard lock(relay.room_mutex);
  relay.room.secret = secret;
}

Policy policy_snapshot(Relay& relay) {
  std::lock_guard lock(relay.room_mutex);
  const Room& room = relay.room;
  return Policy{room.allow,        room.banned, room.roles,
                room.default_role, room.ask,    room.require_google_online,
                room.local_owner};
}

void edit_room_policy(Relay& relay, const std::function<void(Room&)>& edit) {
  bool banned_changed = false;
  {
    std::lock_guard lock(relay.room_mutex);
    const std::set<std::string> before = relay.room.banned;
    edit(relay.room);
    banned_changed = settle_new_blocks(relay.room, before);
  }
  if (banned_changed) send_blocked_list(relay);
}

}  // namespace velmora
