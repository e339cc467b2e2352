#include "ui/host_actions.hpp"

#include <fmt/format.h>

#include "ui/google_row.hpp"

namespace velmora::ui {
namespace {

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// The actions of the invite section and of "More" that change the session's rules.
void apply_setting(HostApp& app, const HostAction& action) {
  HostState& state = *app.state;
  if (auto* a = std::get_if<act::SetAsk>(&action)) {
    bool google_required = false;
    {
      std::lock_guard lock(state.saved_mutex);
      google_required = state.saved.require_google_online;
    }
    apply_session_change(state, a->ask, google_required);
  } else if (std::holds_alternative<act::NewLink>(action)) {
    if (auto made = new_invite_link(state); !made) {
      host_log(state, "Couldn't make a new link: " + describe(made.error()));
    }
  } else if (auto* a = std::get_if<act::SetDefaultRole>(&action)) {
    set_default_role(*state.relay, a->role);
    save_session_settings(state);
  } else if (auto* a = std::get_if<act::SetRequireGoogle>(&action)) {
    apply_session_change(state, a->ask, a->required);
  } else if (auto* a = std::get_if<act::Forget>(&action)) {
    forget_allowed_account(*state.relay, a->account);
    save_session_settings(state);
  } else if (auto* a = std::get_if<act::Unblock>(&action)) {
    unblock_as_host(*state.relay, a->account);  // admins get the shorter blocked list
    save_session_settings(state);
  }
}

// The answers to join requests and the actions on people.
void apply_to_people(HostApp& app, const HostAction& action) {
  HostState& state = *app.state;
  Relay& relay = *state.relay;
  if (auto* a = std::get_if<act::PickRequestRole>(&action)) {
    app.request_roles[a->id] = a->role;
  } else if (auto* a = std::get_if<act::Accept>(&action)) {
    answer_join_request(relay, a->id, a->role, false);
    host_log(state, fmt::format("Let {} in as {}", a->name, role_debug_name(a->role)));
  } else if (auto* a = std::get_if<act::Decline>(&action)) {
    answer_join_request(relay, a->id, std::nullopt, false);
    host_log(state, fmt::format("Turned {} away", a->name));
  } else if (auto* a = std::get_if<act::Always>(&action)) {
    answer_join_request(relay, a->id, a->role, true);
    save_session_settings(state);
  } else if (auto* a = std::get_if<act::SetPeerRole>(&action)) {
    if (auto changed = set_role_as_host(relay, a->id, a->role); !changed) {
      host_log(state, fmt::format("Couldn't change {}: {}", a->name, changed.error()));
    }
  } else if (auto* a = std::get_if<act::RemovePeer>(&action)) {
    (void)remove_peer_as_host(relay, a->id, false);  // the log line is written in any case
    host_log(state, fmt::format("Removed {}", a->name));
  } else if (auto* a = std::get_if<act::BlockPeer>(&action)) {
    (void)remove_peer_as_host(relay, a->id, true);
    save_session_settings(state);
    host_log(state, fmt::format("Blocked {}", a->name));
  }
}

// The Google block's actions and its e-mail field.
void apply_google(HostApp& app, const HostAction& action) {
  if (auto* a = std::get_if<act::EditInviteEmail>(&action)) {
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
  apply_setting(app, action);
  apply_to_people(app, action);
  apply_google(app, action);
}

}  // namespace velmora::ui
