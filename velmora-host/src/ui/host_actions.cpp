#include "ui/host_actions.hpp"

#include <fmt/format.h>

#include "host/host_command.hpp"
#include "ui/google_row.hpp"

namespace velmora::ui {
namespace {

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// The session command a click stands for; none for the window's own actions.
std::optional<HostCommand> command_for(const HostAction& action) {
  if (auto* a = std::get_if<act::SetAsk>(&action)) return cmd::SetAsk{a->ask};
  if (std::holds_alternative<act::NewLink>(action)) return cmd::NewLink{};
  if (auto* a = std::get_if<act::SetDefaultRole>(&action)) return cmd::SetDefaultRole{a->role};
  if (auto* a = std::get_if<act::SetRequireGoogle>(&action)) {
    return cmd::SetSwitches{a->ask, a->required};
  }
  if (auto* a = std::get_if<act::Forget>(&action)) return cmd::Forget{a->account};
  if (auto* a = std::get_if<act::Unblock>(&action)) return cmd::Unblock{a->account};
  if (auto* a = std::get_if<act::Accept>(&action)) return cmd::Accept{a->id, a->role, false};
  if (auto* a = std::get_if<act::Decline>(&action)) return cmd::Decline{a->id};
  if (auto* a = std::get_if<act::Always>(&action)) return cmd::Accept{a->id, a->role, true};
  if (auto* a = std::get_if<act::SetPeerRole>(&action)) return cmd::SetRole{a->id, a->role};
  if (auto* a = std::get_if<act::RemovePeer>(&action)) return cmd::Remove{a->id, false};
  if (auto* a = std::get_if<act::BlockPeer>(&action)) return cmd::Remove{a->id, true};
  return std::nullopt;
}

// The window's own log line after a command: answers and removals are logged whatever came of
// them; a refused role change and a failed new link say why.
std::optional<std::string> log_line_for(const HostAction& action,
                                        const Result<void, std::string>& outcome) {
  if (auto* a = std::get_if<act::Accept>(&action)) {
    return fmt::format("Let {} in as {}", a->name, role_debug_name(a->role));
  }
  if (auto* a = std::get_if<act::Decline>(&action)) return fmt::format("Turned {} away", a->name);
  if (auto* a = std::get_if<act::RemovePeer>(&action)) return fmt::format("Removed {}", a->name);
  if (auto* a = std::get_if<act::BlockPeer>(&action)) return fmt::format("Blocked {}", a->name);
  if (outcome) return std::nullopt;
  if (auto* a = std::get_if<act::SetPeerRole>(&action)) {
    return fmt::format("Couldn't change {}: {}", a->name, outcome.error());
  }
  if (std::holds_alternative<act::NewLink>(action)) return new_link_failed_line(outcome.error());
  return std::nullopt;
}

// The window's own actions: a request's role box, the Google block and its e-mail field.
void apply_window_action(HostApp& app, const HostAction& action) {
  if (auto* a = std::get_if<act::PickRequestRole>(&action)) {
    app.request_roles[a->id] = a->role;
  } else if (auto* a = std::get_if<act::EditInviteEmail>(&action)) {
    app.invite_email = a->text;
  } else if (std::holds_alternative<act::SendInviteEmail>(action)) {
    if (blank(app.invite_email)) return;  // nothing is sent and the field keeps its text
    start_email_invite(app, std::exchange(app.invite_email, {}));
  } else if (std::holds_alternative<act::SignIn>(action)) {
    start_google_sign_in(app);
  } else if (std::holds_alternative<act::SignOut>(action)) {
    start_google_sign_out(app);
  }
}

}  // namespace

void apply_host_action(HostApp& app, const HostAction& action, Clock::time_point now,
                       const SetClipboard& set_clipboard) {
  if (auto* a = std::get_if<act::CopyLink>(&action)) {
    set_clipboard(a->text);
    app.copied_at = now;
    return;
  }
  if (auto command = command_for(action)) {
    auto outcome = apply_host_command(*app.state, *command);
    if (auto line = log_line_for(action, outcome)) host_log(*app.state, *line);
    return;
  }
  apply_window_action(app, action);
}

}  // namespace velmora::ui
