/*
 * Builds and draws the window a joiner sees for an invite link. invite_window_new keeps the link
 * text and either the parsed link or the error's description. invite_window_view turns that into
 * texts, and draw_invite_window shows them and reports a click on the copy button.
 */
#include "ui/invite_window.hpp"

#include <imgui.h>

#include "ui/texts.hpp"

namespace velmora::ui {

InviteWindow invite_window_new(const std::string& link,
                               const Result<InviteLink, LinkError>& parsed) {
  InviteWindow window;
  window.link_text = link;
  if (parsed) {
    window.parsed = *parsed;
  } else {
    window.parsed = describe(parsed.error());
  }
  return window;
}

InviteWindowView invite_window_view(const InviteWindow& window) {
  InviteWindowView view;
  // With a parse error, only the heading and the error line are set. Key, instruction and button
  // stay empty, so drawing stops after the error.
  if (const auto* error = std::get_if<std::string>(&window.parsed)) {
    view.heading = text::bad_link_heading;
    view.error_line = *error + ". Ask the host to copy it again.";
    return view;
  }
  const auto& link = std::get<InviteLink>(window.parsed);
  view.heading = "Join \"" + link.n + "\"";
  view.key_line = "Host key " + host_key_fingerprint(link.pk);
  view.instruction = text::invite_instruction;
  // The button reads invite_copied once the window's copied flag is set.
  view.button = window.copied ? text::invite_copied : text::copy_link;
  return view;
}

bool draw_invite_window(Painter& p, const InviteWindowView& view) {
  label(p, view.heading, colour::text, p.fonts.large);
  if (view.error_line) {
    label(p, *view.error_line);
    return false;
  }
  if (view.key_line) label(p, *view.key_line, colour::text, p.fonts.mono);
  space(p, 8.0f);
  if (view.instruction) label(p, *view.instruction);
  space(p, 8.0f);
  // Without a button text, nothing more is drawn and false is returned.
  return view.button && button(p, *view.button, "copy_invite");
}

}  // namespace velmora::ui
