/*
 * Puts the host's admission rules into the room and edits them there. Every edit of the rules goes
 * through `edit_room_policy`, which copies the banned set, runs the edit and lets
 * `settle_blocked_accounts` act on the difference within the same room change. The link secret is
 * the one change here made with plain `Relay::apply`, so the policy saver is not called for it.
 */
#include "relay/policy.hpp"

#include "relay/roles.hpp"

namespace velmora {

namespace {

Role without_owner(Role role) {
  // A settings file that names `Owner` as the default role gives joiners `Admin`; every other role
  // passes through unchanged.
  return role == Role::Owner ? Role::Admin : role;
}

}  // namespace

void apply_session_policy(Relay& relay, const PolicySettings& settings, bool open,
                          bool google_configured) {
  edit_room_policy(relay, [&](Policy& policy) {
    policy.allow = settings.allow;
    policy.banned = settings.banned;
    policy.roles = settings.roles;
    policy.default_role = without_owner(settings.default_role);
    // Asking is on only when the settings want it and the session was not started open.
    policy.ask = settings.require_approval && !open;
    policy.require_google_online = settings.require_google_online && google_configured;
    policy.local_owner = true;
  });
}

void allow_account(Relay& relay, const std::string& email) {
  edit_room_policy(relay, [&](Policy& policy) {
    policy.banned.erase(email);
    policy.allow.insert(email);
  });
}

bool set_admission_switches(Relay& relay, bool ask, bool require_google_online) {
  return edit_room_policy(relay, [&](Policy& policy) {
    policy.ask = ask;
    policy.require_google_online = require_google_online;
  });
}

// This goes through `apply` rather than `apply_policy_change`, so changing the secret never
// reaches the policy saver.
void set_link_secret(Relay& relay, const Bytes32& secret) {
  relay.apply([&](Room& room) {
    room.secret = secret;
    return Envelopes{};
  });
}

Policy policy_snapshot(Relay& relay) {
  return relay.read([](const Room& room) { return room.policy; });
}

bool edit_room_policy(Relay& relay, const std::function<void(Policy&)>& edit) {
  return relay.apply_policy_change([&](Room& room) {
    // The banned set is copied before the edit so that the settling step can tell which accounts
    // this edit newly blocked.
    const std::set<std::string> before = room.policy.banned;
    edit(room.policy);
    return settle_blocked_accounts(room, before);
  });
}

}  // namespace velmora
