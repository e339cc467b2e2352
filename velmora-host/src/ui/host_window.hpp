#pragma once
// The host window's drawing: one column of sections laid out from a HostView. Clicks become
// HostAction values; nothing here changes the host's state.

#include <optional>
#include <string>
#include <vector>

#include "ui/host_actions.hpp"
#include "ui/host_view.hpp"
#include "ui/widgets.hpp"

namespace velmora::ui {

using Actions = std::vector<HostAction>;

/// Width of the role boxes.
inline constexpr float role_box_width = 80.0f;

/// A role box offering Viewer, Editor and Admin, each with its hover text, identified by `id`;
/// gives the role picked when it differs from `current`.
std::optional<Role> role_box(Painter& p, const std::string& id, Role current, float width);

/// The whole column: session header, invite, join requests, people and "More".
void draw_host_window(Painter& p, const HostView& view, Actions& actions);

/// The body of "More": default role, the Google block, the two account lists and the log.
void draw_more_section(Painter& p, const MoreView& more, Actions& actions);

}  // namespace velmora::ui
