#pragma once
// What the host's three front ends (the --headless console, the --editor loop and the window)
// ask of the session, as values, and the one function that carries them out. Each front end
// turns the outcome into its own words: reply lines, log lines, or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "host/host_state.hpp"

namespace velmora {

namespace cmd {
/// A new session secret, so that earlier links stop working.
struct NewLink {};
/// Ask (or not) before letting in a joiner with a link; the saved Google requirement stays.
struct SetAsk {
  bool ask = false;
};
/// Both switches as the window shows them: asking, and Google sign-in for internet joiners.
struct SetSwitches {
  bool ask = false;
  bool google_required = false;
};
/// The role of everyone whom no account rule names.
struct SetDefaultRole {
  Role role = Role::Editor;
};
/// Takes an account off the list of accounts let in without asking; its role stays.
struct Forget {
  std::string account;
};
/// Lifts the block on an account.
struct Unblock {
  std::string account;
};
/// Lets a waiting joiner in as `role` (none: the room's default role); `always` lets their
/// Google account in without asking from now on, with that role.
struct Accept {
  std::uint32_t request = 0;
  std::optional<Role> role;
  bool always = false;
};
/// Turns a waiting joiner away.
struct Decline {
  std::uint32_t request = 0;
};
/// Changes a person's role.
struct SetRole {
  std::uint16_t peer = 0;
  Role role = Role::Editor;
};
/// Removes a person from the session, and with `block` blocks their Google account; a person
/// whose connection dropped a moment ago loses their comeback alike.
struct Remove {
  std::uint16_t peer = 0;
  bool block = false;
};
}  // namespace cmd

using HostCommand =
    std::variant<cmd::NewLink, cmd::SetAsk, cmd::SetSwitches, cmd::SetDefaultRole, cmd::Forget,
                 cmd::Unblock, cmd::Accept, cmd::Decline, cmd::SetRole, cmd::Remove>;

/// Carries out a command as the host, through the relay's rules. A change of the session's
/// rules is in the settings file when this returns. Gives why nothing was done: the error of a
/// new link, the rules' refusal of a role change or removal, "no such request" for a request
/// that no longer waits, "that account isn't blocked".
Result<void, std::string> apply_host_command(HostState& state, const HostCommand& command);

/// The activity-log line of a failed new link: "Couldn't make a new link: {why}".
std::string new_link_failed_line(const std::string& why);

}  // namespace velmora
