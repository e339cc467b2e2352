#pragma once
// The small window for a clicked invite link that couldn't be handed to an editor: what to do
// with the link, the host key to check, and a button that copies the link; or why the link
// doesn't work.

#include <optional>
#include <string>
#include <variant>

#include "host/core_api.hpp"
#include "ui/widgets.hpp"

namespace velmora::ui {

struct InviteWindow {
  std::string link_text;                         ///< exactly as the program got it
  std::variant<InviteLink, std::string> parsed;  ///< the invite, or the parse error's text
  bool copied = false;                           ///< set by the first copy, never reset
};

/// The window's data for a link and its parse result.
InviteWindow invite_window_new(const std::string& link,
                               const Result<InviteLink, LinkError>& parsed);

/// The texts of one frame; a bad link has only the heading and the error line.
struct InviteWindowView {
  std::string heading;                  ///< Join "{name}", or "This invite link doesn't work"
  std::optional<std::string> key_line;  ///< "Host key XXXX-XXXX-XX"
  std::optional<std::string> instruction;
  std::optional<std::string> button;      ///< "Copy invite link", "Copied!" after a click
  std::optional<std::string> error_line;  ///< "{error}. Ask the host to copy it again."
};

InviteWindowView invite_window_view(const InviteWindow& window);

/// Draws the window's content; true when the copy button was clicked.
bool draw_invite_window(Painter& p, const InviteWindowView& view);

}  // namespace velmora::ui
