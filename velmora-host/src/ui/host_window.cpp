/*
 * Draws the host window with Dear ImGui from a HostView, top to bottom: session header, invite,
 * join requests, people, then the collapsible "More" section. No widget changes state; each click
 * is pushed as a HostAction onto the caller's Actions list. A popup is opened by id from its
 * button and drawn right after it. Each request or person row is wrapped in PushID on its id so
 * that identical labels in different rows don't clash. Row positions are measured back from the
 * column's right edge, and controls_left must match the positions person_controls uses.
 */
#include "ui/host_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/texts.hpp"

namespace velmora::ui {
namespace {

struct RoleEntry {
  Role role;
  std::string_view hover;
};

constexpr RoleEntry role_entries[] = {
    {Role::Viewer, text::viewer_hover},
    {Role::Editor, text::editor_hover},
    {Role::Admin, text::admin_hover},
};

std::string role_name(Role role) {
  return std::string(role_debug_name(role));
}

// The "…" of menu buttons, "..." when the fonts can't show it.
std::string_view menu_text(const Painter& p) {
  return p.fonts.ellipsis == "..." ? std::string_view("...") : text::menu_button;
}

float menu_button_width(const Painter& p) {
  auto shown = menu_text(p);
  // The label's width plus frame padding on both sides, which is the width a button sized to its
  // text takes.
  return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size()).x +
         ImGui::GetStyle().FramePadding.x * 2;
}

// The right edge of the column, in the window's coordinates.
float right_edge() {
  return ImGui::GetWindowContentRegionMax().x;
}

// A spinning arc, the height of a line.
void spinner() {
  float size = ImGui::GetTextLineHeight();
  auto at = ImGui::GetCursorScreenPos();
  // The Dummy reserves a line-high square so the next item lays out after it, and the arc is drawn
  // inside that square.
  ImGui::Dummy(ImVec2(size, size));
  // At 6 radians a second the 4.5-radian arc turns about once a second.
  float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  auto* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(ImVec2(at.x + size / 2, at.y + size / 2), size / 2 - 2, start, start + 4.5f);
  draw->PathStroke(to_toolkit(colour::grey), false, 2.0f);
}

void session_header(Painter& p, const HostView& view) {
  auto at = ImGui::GetCursorScreenPos();
  // Reserves the dot's 10 by 14 area, scaled by px, and the green dot is drawn centred in it.
  ImGui::Dummy(ImVec2(px(p.fonts, 10.0f), px(p.fonts, 14.0f)));
  ImGui::GetWindowDrawList()->AddCircleFilled(
      ImVec2(at.x + px(p.fonts, 5.0f), at.y + px(p.fonts, 7.0f)), px(p.fonts, 3.5f),
      to_toolkit(colour::green));
  ImGui::SameLine();
  // The name is fitted to the width left on the line after the dot.
  label_fitted(p, view.session_name, right_edge() - ImGui::GetCursorPosX(), colour::text,
               p.fonts.title);
  label(p, view.sharing_line, colour::grey);
  hover_text(p, view.project_dir);
}

void invite_menu(Painter& p, const InviteView& invite, Actions& actions) {
  if (!ImGui::BeginPopup("invite_menu")) return;
  bool ask = invite.ask;
  // The checkbox edits a local copy, and the new value goes out only as SetAsk. The box shows the
  // change once the action is applied and the next view is built.
  if (ImGui::Checkbox(std::string(text::ask_checkbox).c_str(), &ask)) {
    actions.push_back(act::SetAsk{ask});
  }
  tab_stop();
  record_item(p, text::ask_checkbox, colour::text);
  ImGui::Separator();
  if (button(p, text::new_link, "new_link")) {
    actions.push_back(act::NewLink{});
    ImGui::CloseCurrentPopup();
  }
  hover_text(p, text::new_link_hover);
  ImGui::EndPopup();
}

void invite_section(Painter& p, const InviteView& invite, Actions& actions) {
  section_heading(p, text::invite_heading);
  // No link but a local line: the red no-network text takes the waiting row's place. No link and
  // no local line: the spinner and the pending text.
  if (!invite.link_ready && invite.local_line) {
    label(p, text::no_network, colour::red);
    label(p, *invite.local_line, colour::grey);
    return;
  }
  if (!invite.link_ready) {
    spinner();
    ImGui::SameLine();
    label_line(p, text::link_pending, colour::grey);
    return;
  }
  // Leaves 30 px, scaled, for the menu button that follows on the same line.
  float width = ImGui::GetContentRegionAvail().x - px(p.fonts, 30.0f);
  if (button(p, invite.copy_label, "copy_link", ImVec2(width, px(p.fonts, 24.0f)))) {
    actions.push_back(act::CopyLink{invite.copy_text});
  }
  hover_text(p, text::copy_hover);
  ImGui::SameLine();
  if (button(p, menu_text(p), "invite_menu_button", ImVec2(0, px(p.fonts, 24.0f)))) {
    ImGui::OpenPopup("invite_menu");
  }
  invite_menu(p, invite, actions);
  label(p, invite.status.text, invite.status.colour);
  label(p, invite.key_line, colour::grey);
  hover_text(p, text::key_hover);
}

void request_block(Painter& p, const RequestView& request, Actions& actions) {
  ImGui::PushID(static_cast<int>(request.id));
  ImGui::PushFont(p.fonts.code);
  float code_width =
      ImGui::CalcTextSize(request.code.data(), request.code.data() + request.code.size()).x;
  ImGui::PopFont();
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The code is right-aligned but never placed closer than one spacing to the cursor, so a long
  // code runs past the right edge instead of over the name. The name chip gets the width up to the
  // code, minus that spacing.
  float code_x = std::max(right_edge() - code_width, ImGui::GetCursorPosX() + spacing);
  color_chip(p, request.name, colour::amber, code_x - spacing - ImGui::GetCursorPosX());
  ImGui::SameLine(code_x);
  label_line(p, request.code, colour::orange, p.fonts.code);
  hover_text(p, text::code_hover);
  label(p, request.detail, colour::grey);
  if (request.without_link) label(p, text::no_link_warning, colour::orange);
  auto id = "join" + std::to_string(request.id);
  if (auto role = role_box(p, id, request.role, px(p.fonts, role_box_width))) {
    // Picking only records the choice. Accept and Always below send request.role, the role this
    // frame's view shows.
    actions.push_back(act::PickRequestRole{request.id, *role});
  }
  ImGui::SameLine();
  if (button(p, text::accept, "accept")) {
    actions.push_back(act::Accept{request.id, request.role, request.name});
  }
  ImGui::SameLine();
  if (button(p, text::decline, "decline"))
    actions.push_back(act::Decline{request.id, request.name});
  if (request.can_always) {
    ImGui::SameLine();
    if (button(p, text::always, "always")) actions.push_back(act::Always{request.id, request.role});
    hover_text(p, text::always_hover);
  }
  ImGui::PopID();
}

void requests_section(Painter& p, const HostView& view, Actions& actions) {
  if (view.requests.empty()) return;
  section_heading(p, view.requests_heading);
  for (std::size_t i = 0; i < view.requests.size(); ++i) {
    // Six units of space separate blocks, with none before the first.
    if (i > 0) space(p, 6.0f);
    request_block(p, view.requests[i], actions);
  }
}

void person_menu(Painter& p, const PersonView& person, Actions& actions) {
  if (!ImGui::BeginPopup("person_menu")) return;
  if (menu_entry(p, text::remove_person, "remove")) {
    actions.push_back(act::RemovePeer{person.id, person.name});
  }
  // Blocking is offered only to rows with a block label, which the view gives just to verified
  // e-mails.
  if (person.block_label && menu_entry(p, *person.block_label, "block")) {
    actions.push_back(act::BlockPeer{person.id, person.name});
  }
  ImGui::EndPopup();
}

// Where the controls of a person's row begin, laid out from the right edge.
float controls_left(const Painter& p, const PersonView& person) {
  // The host's row ends with the "Host" text flush against the right edge.
  if (person.is_host) return right_edge() - ImGui::CalcTextSize(text::host_role.data()).x;
  const float middle =
      person.away ? ImGui::CalcTextSize(text::away.data()).x : px(p.fonts, role_box_width);
  // Other rows, from the right: the menu button, one spacing, then either the Away text or a role
  // box.
  return right_edge() - menu_button_width(p) - ImGui::GetStyle().ItemSpacing.x - middle;
}

// The controls of a person's row, laid out from the right edge.
void person_controls(Painter& p, const PersonView& person, Actions& actions) {
  float right = right_edge();
  if (person.is_host) {
    ImGui::SameLine(controls_left(p, person));
    label_line(p, text::host_role, colour::grey);
    return;
  }
  float menu_width = menu_button_width(p);
  float box_width = px(p.fonts, role_box_width);
  ImGui::SameLine(controls_left(p, person));
  if (person.away) {
    // Only removal reaches someone away: their role waits with their place.
    label_line(p, text::away, colour::grey);
    hover_text(p, text::away_hover);
  } else if (auto role = role_box(p, "peer" + std::to_string(person.id), person.role, box_width)) {
    actions.push_back(act::SetPeerRole{person.id, *role, person.name});
  }
  // The menu button sits flush right, whether the row shows Away or a role box.
  ImGui::SameLine(right - menu_width);
  if (button(p, menu_text(p), "person_menu_button")) ImGui::OpenPopup("person_menu");
  person_menu(p, person, actions);
}

void person_row(Painter& p, const PersonView& person, Actions& actions) {
  ImGui::PushID(person.id);
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The chip takes the width up to where the controls begin, less one spacing.
  color_chip(p, person.name, person.colour,
             controls_left(p, person) - spacing - ImGui::GetCursorPosX());
  hover_text(p, person.hover);
  person_controls(p, person, actions);
  ImGui::PopID();
}

void people_section(Painter& p, const HostView& view, Actions& actions) {
  section_heading(p, view.people_heading);
  // "Nobody yet" is shown while the room is empty, and away people are still listed after it.
  if (view.people.empty()) label(p, text::nobody_yet, colour::grey);
  for (const auto& person : view.people) person_row(p, person, actions);
  // An id away is never one in the room, but their widgets are kept apart all the same.
  ImGui::PushID("away");
  for (const auto& person : view.away) person_row(p, person, actions);
  ImGui::PopID();
}

}  // namespace

std::optional<Role> role_box(Painter& p, const std::string& id, Role current, float width) {
  std::optional<Role> picked;
  auto shown = role_name(current);
  // A width of zero or less leaves ImGui's default item width.
  if (width > 0) ImGui::SetNextItemWidth(width);
  // The "##" prefix keeps the id out of the visible label, so the box shows only the role name.
  bool open = ImGui::BeginCombo(("##" + id).c_str(), shown.c_str());
  tab_stop();
  record_item(p, shown, colour::text);
  // A closed box picks nothing, although its current role is still recorded.
  if (!open) return picked;
  for (const auto& entry : role_entries) {
    auto name = role_name(entry.role);
    // Clicking the role already shown picks nothing, so only a change becomes a result.
    if (ImGui::Selectable(name.c_str(), entry.role == current) && entry.role != current) {
      picked = entry.role;
    }
    record_item(p, name, colour::text);
    hover_text(p, entry.hover);
  }
  ImGui::EndCombo();
  return picked;
}

void draw_host_window(Painter& p, const HostView& view, Actions& actions) {
  session_header(p, view);
  invite_section(p, view.invite, actions);
  requests_section(p, view, actions);
  people_section(p, view, actions);
  space(p, 2.0f);
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, to_toolkit(colour::grey));
  // The header text is drawn grey by pushing a text colour around it and popping it straight
  // after.
  bool more_open = ImGui::CollapsingHeader(std::string(text::more).c_str());
  ImGui::PopStyleColor();
  tab_stop();
  record_item(p, text::more, colour::grey);
  if (more_open) draw_more_section(p, view.more, actions);
}

}  // namespace velmora::ui
