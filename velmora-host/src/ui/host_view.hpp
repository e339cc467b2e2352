#pragma once
// The host window as data: every text, colour and choice of one frame, built from the host's
// shared state. The drawing layer only lays this out; tests read it directly.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host_state.hpp"
#include "ui/look.hpp"

namespace velmora::ui {

using Clock = std::chrono::steady_clock;

/// What the window keeps between frames; built when the window opens, never saved.
struct HostApp {
  std::shared_ptr<HostState> state;
  std::string invite_email;                     ///< the "Invite by email" field
  std::optional<Clock::time_point> copied_at;   ///< the last "Copy invite link" click
  std::map<std::uint32_t, Role> request_roles;  ///< the role picked per waiting request
};

/// "Copied" shows this long after a click on "Copy invite link".
inline constexpr auto copied_for = std::chrono::seconds(2);

/// The log section shows at most this many of the newest lines.
inline constexpr std::size_t shown_log_lines = 100;

struct ColouredText {
  std::string text;
  Rgba colour;
  bool operator==(const ColouredText&) const = default;
};

struct InviteView {
  bool link_ready = false;  ///< false: only the waiting row, no status or key line
  /// Without a link and with none on its way: "Editors on this computer can join on port {}.",
  /// shown under a red "No network found." in place of the waiting row.
  std::optional<std::string> local_line;
  std::string copy_label;  ///< "Copy invite link", or "Copied" for 2 s after a click
  std::string copy_text;   ///< what a click copies: the web link when there is one
  ColouredText status;     ///< the reach text, a space and the approval text
  bool ask = false;
  std::string key_line;  ///< "Session key: XXXX-XXXX-XX"
};

struct RequestView {
  std::uint32_t id = 0;
  std::string name;
  std::string code;
  std::string detail;         ///< who they are and how they came
  bool without_link = false;  ///< shows the orange warning
  Role role = Role::Editor;   ///< shown in the request's role box
  bool can_always = false;    ///< has an e-mail, so "Always" is offered
};

struct PersonView {
  std::uint16_t id = 0;
  std::string name;
  Rgba colour;
  std::string hover;  ///< the chip's hover text
  Role role = Role::Viewer;
  bool is_host = false;  ///< the owner: "Host" and no controls
  bool away = false;     ///< dropped a moment ago: "Away" and the menu, without a role box
  std::optional<std::string> block_label;  ///< "Block {e-mail}" for a verified account
};

struct AccountView {
  std::string account;
  std::optional<Role> role;  ///< the account's role in the room's roles map, if any
};

/// The Google block of "More", present only when the host has a Google state.
struct GoogleView {
  bool signed_in = false;
  std::string signed_in_line;         ///< "Signed in as {}" while signed in
  bool busy = false;                  ///< a sign-in runs: "Sign in with Google" is disabled
  std::optional<std::string> status;  ///< the Google state's last status text
  bool require_google = false;
  std::string invite_email;
};

struct MoreView {
  Role default_role = Role::Editor;
  bool ask = false;  ///< this frame's ask, passed on with the Google switch
  std::optional<GoogleView> google;
  std::vector<AccountView> allowed;  ///< sorted
  std::vector<std::string> blocked;  ///< sorted
  std::vector<std::string> log_lines;
};

struct HostView {
  std::string title;  ///< "{session} — Velmora"
  std::string session_name;
  std::string sharing_line;  ///< Sharing the project folder "{last name}"
  std::string project_dir;   ///< the sharing line's hover text
  InviteView invite;
  std::string requests_heading;  ///< empty when nobody waits (no section then)
  std::vector<RequestView> requests;
  std::string people_heading;
  std::vector<PersonView> people;
  /// People whose connection dropped a moment ago and who may come back into their place,
  /// shown after the others (not counted in the heading) so that the host can still remove them.
  std::vector<PersonView> away;
  MoreView more;
};

/// The window's title for a session name.
std::string window_title(const std::string& session_name);

/// The reach text and its colour for the mode, whether LAN addresses exist and the tunnel.
ColouredText reach_text(HostMode mode, bool has_lan_address, const TunnelStatus& tunnel);

/// The status line: the reach text, one space and the approval text for `ask`.
ColouredText status_line(HostMode mode, bool has_lan_address, const TunnelStatus& tunnel, bool ask);

/// The shared-folder line's text for a project folder (the whole text when it has no last
/// name, as for a drive root).
std::string sharing_line(const std::string& project_dir);

/// One frame of the window at `now`. Forgets the picked roles of requests that stopped waiting
/// (while any request waits) and gives new requests the room's default role.
HostView host_view(HostApp& app, Clock::time_point now);

}  // namespace velmora::ui
