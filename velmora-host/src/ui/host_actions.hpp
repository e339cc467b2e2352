#pragma once
// What a click in the host window asks for, as values: the drawing layer collects them during
// a frame and they are applied after it; those that change the session go through
// `apply_host_command`, as the console's and the editor's commands do.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "ui/host_view.hpp"

namespace velmora::ui {

namespace act {
struct CopyLink {
  std::string text;
};
struct SetAsk {
  bool ask = false;
};
struct NewLink {};
struct PickRequestRole {
  std::uint32_t id = 0;
  Role role = Role::Editor;
};
struct Accept {
  std::uint32_t id = 0;
  Role role = Role::Editor;
  std::string name;
};
struct Decline {
  std::uint32_t id = 0;
  std::string name;
};
struct Always {
  std::uint32_t id = 0;
  Role role = Role::Editor;
};
struct SetPeerRole {
  std::uint16_t id = 0;
  Role role = Role::Editor;
  std::string name;
};
struct RemovePeer {
  std::uint16_t id = 0;
  std::string name;
};
struct BlockPeer {
  std::uint16_t id = 0;
  std::string name;
};
struct SetDefaultRole {
  Role role = Role::Editor;
};
struct SetRequireGoogle {
  bool ask = false;
  bool required = false;
};
struct EditInviteEmail {
  std::string text;
};
struct SendInviteEmail {};
struct SignIn {};
struct SignOut {};
struct Forget {
  std::string account;
};
struct Unblock {
  std::string account;
};
}  // namespace act

using HostAction =
    std::variant<act::CopyLink, act::SetAsk, act::NewLink, act::PickRequestRole, act::Accept,
                 act::Decline, act::Always, act::SetPeerRole, act::RemovePeer, act::BlockPeer,
                 act::SetDefaultRole, act::SetRequireGoogle, act::EditInviteEmail,
                 act::SendInviteEmail, act::SignIn, act::SignOut, act::Forget, act::Unblock>;

/// Puts text on the system clipboard.
using SetClipboard = std::function<void(const std::string&)>;

/// Carries out one action at `now`: the room and the settings change at once, the host's own
/// log lines are written ("Let {} in as {}", "Turned {} away", "Couldn't change {}: {}",
/// "Removed {}", "Blocked {}", "Couldn't make a new link: {}").
void apply_host_action(HostApp& app, const HostAction& action, Clock::time_point now,
                       const SetClipboard& set_clipboard);

}  // namespace velmora::ui
