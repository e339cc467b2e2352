/*
 * Carries out HostCommand variants: apply_host_command visits the variant and calls the matching
 * run overload. Each overload forwards to the session or relay and returns either nothing or a
 * short English reason that callers show; overloads whose work can't fail return success
 * unconditionally.
 */
#include "host/host_command.hpp"

#include "relay/admin.hpp"
#include "relay/join_requests.hpp"
#include "relay/policy.hpp"

namespace velmora {
namespace {

using Outcome = Result<void, std::string>;

Outcome run(HostState& state, const cmd::NewLink&) {
  auto made = new_invite_link(state);
  if (!made) return unexpected(describe(made.error()));
  return {};
}

Outcome run(HostState& state, const cmd::SetAsk& command) {
  // SetAsk keeps the current require_google_online setting, so only asking changes; SetSwitches
  // below sets both.
  apply_session_change(state, command.ask, state.settings().require_google_online);
  return {};
}

Outcome run(HostState& state, const cmd::SetSwitches& command) {
  apply_session_change(state, command.ask, command.google_required);
  return {};
}

Outcome run(HostState& state, const cmd::SetDefaultRole& command) {
  edit_room_policy(*state.relay, [&](Policy& policy) { policy.default_role = command.role; });
  return {};
}

Outcome run(HostState& state, const cmd::Forget& command) {
  edit_room_policy(*state.relay, [&](Policy& policy) { policy.allow.erase(command.account); });
  return {};
}

Outcome run(HostState& state, const cmd::Unblock& command) {
  // Admins get the shorter blocked list.
  if (!unblock_account(*state.relay, command.account)) {
    return unexpected(std::string("that account isn't blocked"));
  }
  return {};
}

Outcome run(HostState& state, const cmd::Accept& command) {
  // The default role is read when the request is answered, so a default changed while the request
  // waited is the one used.
  auto role = command.role ? *command.role : policy_snapshot(*state.relay).default_role;
  if (!answer_join_request(*state.relay, command.request, role, command.always)) {
    return unexpected(std::string("no such request"));
  }
  return {};
}

Outcome run(HostState& state, const cmd::Decline& command) {
  if (!answer_join_request(*state.relay, command.request, std::nullopt, false)) {
    return unexpected(std::string("no such request"));
  }
  return {};
}

Outcome run(HostState& state, const cmd::SetRole& command) {
  // Role changes and removals pass the relay's own error text through unchanged.
  return set_peer_role(*state.relay, command.peer, command.role);
}

Outcome run(HostState& state, const cmd::Remove& command) {
  return remove_from_session(*state.relay, std::nullopt, command.peer, command.block);
}

}  // namespace

Result<void, std::string> apply_host_command(HostState& state, const HostCommand& command) {
  // A variant alternative without a run overload fails to compile here, so each new command needs
  // one.
  return std::visit([&](const auto& c) { return run(state, c); }, command);
}

std::string new_link_failed_line(const std::string& why) {
  return "Couldn't make a new link: " + why;
}

}  // namespace velmora
