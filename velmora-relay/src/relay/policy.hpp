#pragma once
// The session's admission rules as the host puts them into the room and reads them back: the
// settings applied at start-up, invited accounts, a new link secret, the two switches, and the
// rule every edit of the rules ends with. Each edit goes through `Relay::apply_policy_change`,
// so the host's policy saver hears of every change.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "proto/records.hpp"
#include "relay/relay.hpp"

namespace velmora {

/// The rules of a session's settings file that the room takes over at start-up.
struct PolicySettings {
  std::set<std::string> allow;
  std::set<std::string> banned;
  bool require_approval = true;
  bool require_google_online = false;
  Role default_role = Role::Editor;
  std::map<std::string, Role> roles;
};

/// Puts the settings into the room: `open` turns asking off, Google sign-in for internet
/// joiners needs a Google configuration, `Owner` as default role becomes `Admin`, and the
/// host's own editor is recognised from now on. Newly blocked accounts lose their resume
/// tokens; admins get the blocked list when it changed.
void apply_session_policy(Relay& relay, const PolicySettings& settings, bool open,
                          bool google_configured);

/// Lets an invited account in without asking from now on, lifting a block on it (admins then
/// get the shorter blocked list).
void allow_account(Relay& relay, const std::string& email);

/// Sets whether joiners with a link are asked about, and whether internet joiners must sign in
/// with Google; true when either changed (the policy saver was then called).
bool set_admission_switches(Relay& relay, bool ask, bool require_google_online);

/// Replaces the secret that join proofs must be made with; people already in stay.
void set_link_secret(Relay& relay, const Bytes32& secret);

/// A copy of the room's rules.
Policy policy_snapshot(Relay& relay);

/// Edits the room's rules, then applies the policy-change rule, all in one room change:
/// accounts the edit blocked lose their resume tokens, and admins get the blocked list when it
/// changed. True when the rules changed (the policy saver was then called).
bool edit_room_policy(Relay& relay, const std::function<void(Policy&)>& edit);

}  // namespace velmora
