/*
 * Draws the host window's "more" section: the default role box, the Google block, the allowed and
 * blocked account lists and a collapsible log. No widget changes anything itself: every click,
 * edit or chosen role becomes an act:: value pushed onto `actions`, which is applied after the
 * frame. Each control is followed by `tab_stop` and `record_item`, so it joins the Tab order and
 * the draw log in drawing order.
 */
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "ui/host_window.hpp"
#include "ui/texts.hpp"

namespace velmora::ui {
namespace {

// The log's scroll area is at most this high.
constexpr float max_log_height = 160.0f;

// The role box's optional result is passed on unchanged; `draw_more_section` turns a value into
// SetDefaultRole.
std::optional<Role> default_role_box(Painter& p, Role current) {
  label_line(p, text::default_role);
  ImGui::SameLine();
  return role_box(p, "default_role", current, px(p.fonts, role_box_width));
}

void email_row(Painter& p, const GoogleView& google, Actions& actions) {
  // The field edits a copy, so the shown address changes only once EditInviteEmail has been
  // applied; the width leaves 60 logical pixels for the Invite button.
  std::string typed = google.invite_email;
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - px(p.fonts, 60.0f));
  // With EnterReturnsTrue, `entered` is true only when Enter is pressed, so pressing Enter and
  // clicking Invite both send the invite.
  bool entered = ImGui::InputTextWithHint("##invite_email", std::string(text::email_hint).c_str(),
                                          &typed, ImGuiInputTextFlags_EnterReturnsTrue);
  tab_stop();
  // An empty field is recorded under its hint text, which is what it shows.
  record_item(p, typed.empty() ? std::string(text::email_hint) : typed, colour::text);
  if (typed != google.invite_email) actions.push_back(act::EditInviteEmail{typed});
  ImGui::SameLine();
  bool clicked = button(p, text::invite, "invite_email_button");
  if (entered || clicked) actions.push_back(act::SendInviteEmail{});
}

void google_block(Painter& p, const GoogleView& google, bool ask, Actions& actions) {
  space(p, 4.0f);
  label_line(p, text::google, colour::text, p.fonts.strong);
  if (google.signed_in) {
    label_line(p, google.signed_in_line);
    ImGui::SameLine();
    if (button(p, text::sign_out, "sign_out")) actions.push_back(act::SignOut{});
  } else {
    label_line(p, text::not_signed_in, colour::grey);
    ImGui::SameLine();
    // Sign-in can't be clicked again while a sign-in is under way.
    ImGui::BeginDisabled(google.busy);
    if (button(p, text::sign_in, "sign_in")) actions.push_back(act::SignIn{});
    ImGui::EndDisabled();
  }
  if (google.status) label(p, *google.status, colour::grey);
  bool required = google.require_google;
  // The checkbox flips a copy; the action carries the new value together with `ask`.
  if (ImGui::Checkbox(std::string(text::require_google).c_str(), &required)) {
    actions.push_back(act::SetRequireGoogle{ask, required});
  }
  tab_stop();
  record_item(p, text::require_google, colour::text);
  email_row(p, google, actions);
}

void account_lists(Painter& p, const MoreView& more, Actions& actions) {
  if (!more.allowed.empty()) {
    space(p, 4.0f);
    label_line(p, text::allowed_title, colour::text, p.fonts.strong);
    for (std::size_t i = 0; i < more.allowed.size(); ++i) {
      const auto& row = more.allowed[i];
      // IDs by row index keep each row's Forget button apart, even for two rows with the same
      // account.
      ImGui::PushID(static_cast<int>(i));
      label_line(p, row.account);
      if (row.role) {
        ImGui::SameLine();
        label_line(p, role_debug_name(*row.role), colour::grey);
      }
      ImGui::SameLine();
      if (button(p, text::forget, "forget")) actions.push_back(act::Forget{row.account});
      ImGui::PopID();
    }
  }
  if (!more.blocked.empty()) {
    space(p, 4.0f);
    label_line(p, text::blocked_title, colour::text, p.fonts.strong);
    for (std::size_t i = 0; i < more.blocked.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      label_line(p, more.blocked[i]);
      ImGui::SameLine();
      if (button(p, text::unblock, "unblock")) actions.push_back(act::Unblock{more.blocked[i]});
      ImGui::PopID();
    }
  }
}

void log_section(Painter& p, const MoreView& more) {
  space(p, 4.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, to_toolkit(colour::grey));
  bool open = ImGui::CollapsingHeader(std::string(text::log).c_str());
  ImGui::PopStyleColor();
  tab_stop();
  record_item(p, text::log, colour::grey);
  if (!open) return;
  ImGui::PushFont(p.fonts.mono);
  float line = ImGui::GetTextLineHeightWithSpacing();
  ImGui::PopFont();
  // Room for every line plus top and bottom padding, capped at 160 logical pixels: with 18-pixel
  // lines and 8-pixel padding, 5 lines give 90 + 16 = 106.
  float height =
      std::min(px(p.fonts, max_log_height), line * static_cast<float>(more.log_lines.size()) +
                                                ImGui::GetStyle().WindowPadding.y * 2);
  // Lines wrap at the box's width; the box keeps to the newest line unless the person scrolled
  // up (a box that was at its end, or is new, follows what comes in).
  ImGui::BeginChild("log_lines", ImVec2(0, height), false);
  // Read before the lines are added and within 1 pixel of the end; a new box has both values at 0,
  // so it counts as at its end.
  bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  for (const auto& entry : more.log_lines) label(p, entry, colour::grey, p.fonts.mono);
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  if (p.log) {
    // After EndChild, the last item's rectangle is the whole log box.
    auto min = ImGui::GetItemRectMin();
    auto max = ImGui::GetItemRectMax();
    p.log->areas["log box"] = {"log box", min.x, min.y, max.x, max.y, colour::grey};
  }
}

}  // namespace

void draw_more_section(Painter& p, const MoreView& more, Actions& actions) {
  if (auto role = default_role_box(p, more.default_role)) {
    actions.push_back(act::SetDefaultRole{*role});
  }
  if (more.google) google_block(p, *more.google, more.ask, actions);
  account_lists(p, more, actions);
  log_section(p, more);
}

}  // namespace velmora::ui
