/*
 * Draws the shared widgets on the immediate-mode toolkit. Each text is measured and painted
 * through the draw list instead of being a widget label, and it is noted with its rectangle when
 * the painter carries a log. A file-wide tab-order record ties three calls per frame together:
 * begin_tab_order picks the control to focus from the previous frame's list, tab_stop lists each
 * control as it is drawn and focuses the picked one, and end_tab_order keeps the list for the next
 * frame.
 */
#include "ui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::ui {
namespace {

ImVec2 text_size(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size());
}

// Paints `text` centred on the last item, in the current text colour.
void paint_on_item(std::string_view text) {
  auto min = ImGui::GetItemRectMin();
  auto max = ImGui::GetItemRectMax();
  auto size = text_size(text);
  ImVec2 at(min.x + (max.x - min.x - size.x) * 0.5f, min.y + (max.y - min.y - size.y) * 0.5f);
  auto* draw = ImGui::GetWindowDrawList();
  // Clipping to the item keeps a text wider than the button from spilling over its neighbours.
  draw->PushClipRect(min, max, true);
  draw->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
  draw->PopClipRect();
}

// The controls of the frame being drawn and of the last one, in order, and the control that
// the Tab key asked to focus.
struct TabOrder {
  std::vector<ImGuiID> last, current;
  ImGuiID wanted = 0;
};
// The ids listed by tab_stop between one begin_tab_order and end_tab_order form the order that the
// next frame's Tab uses.
TabOrder tab_order;

float width_in(ImFont* font, std::string_view text) {
  // Wrap width 0 turns wrapping off and the 1e9 limit is effectively unbounded, so this gives the
  // text's one-line width in that font at its own size.
  return font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, text.data(), text.data() + text.size()).x;
}

}  // namespace

std::string cut_to_width(std::string_view text, float max_width, std::string_view ellipsis,
                         const std::function<float(std::string_view)>& width) {
  // A text that fits comes back whole; the loop never tries the full text, because end stays below
  // its size.
  if (width(text) <= max_width) return std::string(text);
  std::string best(ellipsis);
  for (std::size_t end = 1; end < text.size(); ++end) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so cutting before them would split
    // it.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;  // inside a character
    auto start = text.substr(0, end);
    while (!start.empty() && start.back() == ' ') start.remove_suffix(1);
    auto candidate = std::string(start) + std::string(ellipsis);
    // Stops at the first candidate that is too wide. Example with one unit per byte, ellipsis
    // "..." and max 6, on "abcdef ghi": "abc..." measures 6 and is kept, "abcd..." measures 7 and
    // stops the loop. If the first character plus the ellipsis is already too wide, the ellipsis
    // alone is returned.
    if (width(candidate) > max_width) break;
    best = std::move(candidate);
  }
  return best;
}

void begin_tab_order(int tab_key) {
  tab_order.current.clear();
  tab_order.wanted = 0;
  auto& io = ImGui::GetIO();
  // No move when Tab is not pressed, when a control is active (being edited), or when the last
  // frame listed no stops. wanted then stays 0, which tab_stop never matches because it returns
  // early on id 0.
  if (tab_key < 0 || !ImGui::IsKeyPressed(tab_key) || ImGui::GetActiveID() != 0 ||
      tab_order.last.empty()) {
    return;
  }
  const auto& order = tab_order.last;
  // The order comes from the last frame because this frame's controls have not been drawn yet.
  auto at = std::find(order.begin(), order.end(), ImGui::GetFocusID());
  std::size_t next = 0;
  // The toolkit keeps a focused item even before anyone used the keyboard, unmarked: the first
  // Tab marks it rather than moving on.
  bool unmarked = GImGui->NavDisableHighlight;
  if (at != order.end() && unmarked) {
    next = static_cast<std::size_t>(at - order.begin());
  } else if (at == order.end()) {
    // When focus is not on any listed stop, it goes to the first stop, or to the last with Shift.
    next = io.KeyShift ? order.size() - 1 : 0;
  } else {
    auto index = static_cast<std::size_t>(at - order.begin());
    // Wraps around: with 3 stops, Tab from index 2 gives (2+1)%3 = 0, and Shift+Tab from 0 gives
    // (0+3-1)%3 = 2.
    next = io.KeyShift ? (index + order.size() - 1) % order.size() : (index + 1) % order.size();
  }
  tab_order.wanted = order[next];
}

void end_tab_order() {
  tab_order.last = std::move(tab_order.current);
  // A moved-from vector is only valid, not known to be empty, so it is cleared explicitly.
  tab_order.current.clear();
}

void tab_stop() {
  ImGuiID id = ImGui::GetItemID();
  if (id == 0) return;
  tab_order.current.push_back(id);
  if (id != tab_order.wanted) return;
  ImGui::SetFocusID(id, ImGui::GetCurrentWindow());
  ImGui::SetScrollHereY(0.5f);
  ImGuiContext& g = *GImGui;
  // Turns on the focus highlight and keeps the mouse position from taking over until the mouse
  // moves.
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
}

ImU32 to_toolkit(Rgba c) {
  // Alpha 0 would divide by zero and alpha 255 changes nothing, so both pass through as they are.
  if (c.a == 0 || c.a == 255) return IM_COL32(c.r, c.g, c.b, c.a);
  // Undoes premultiplication with rounding: red 64 at alpha 128 gives (64*255+64)/128 = 128.
  auto straight = [&](std::uint8_t v) { return static_cast<int>((v * 255 + c.a / 2) / c.a); };
  return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

void record_item(Painter& p, std::string_view text, Rgba colour) {
  if (!p.log) return;
  auto min = ImGui::GetItemRectMin();
  auto max = ImGui::GetItemRectMax();
  p.log->texts.push_back({std::string(text), min.x, min.y, max.x, max.y, colour});
}

void label(Painter& p, std::string_view text, Rgba colour, ImFont* font) {
  if (font) ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_toolkit(colour));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
  record_item(p, text, colour);
}

void label_line(Painter& p, std::string_view text, Rgba colour, ImFont* font) {
  if (font) ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_toolkit(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
  record_item(p, text, colour);
}

void hover_text(Painter& p, std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  // Recorded inside the tooltip, so the rectangle is that of the tooltip text, not of the hovered
  // item.
  record_item(p, text, colour::text);
  ImGui::EndTooltip();
}

bool button(Painter& p, std::string_view text, std::string_view id, ImVec2 size) {
  auto padding = ImGui::GetStyle().FramePadding;
  auto fit = text_size(text);
  if (size.x <= 0) size.x = fit.x + padding.x * 2;
  if (size.y <= 0) size.y = fit.y + padding.y * 2;
  // The id alone identifies the button and "##button" shows nothing; paint_on_item then draws the
  // text over the button.
  ImGui::PushID(id.data(), id.data() + id.size());
  bool clicked = ImGui::Button("##button", size);
  ImGui::PopID();
  tab_stop();
  paint_on_item(text);
  record_item(p, text, colour::text);
  return clicked;
}

bool menu_entry(Painter& p, std::string_view text, std::string_view id) {
  ImGui::PushID(id.data(), id.data() + id.size());
  bool chosen = ImGui::Selectable("##entry", false, 0, text_size(text));
  ImGui::PopID();
  tab_stop();
  auto min = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddText(min, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                      text.data() + text.size());
  record_item(p, text, colour::text);
  return chosen;
}

void section_heading(Painter& p, std::string_view text) {
  space(p, 2.0f);
  ImGui::Separator();
  label_line(p, text, colour::grey, p.fonts.strong);
}

bool color_chip(Painter& p, std::string_view text, Rgba fill, float max_width) {
  ImGui::PushFont(p.fonts.chip);
  auto* font = p.fonts.chip;
  float pad_x = px(p.fonts, 5.0f), pad_y = px(p.fonts, 2.0f);
  std::string shown(text);
  if (max_width > 0) {
    shown = cut_to_width(text, max_width - pad_x * 2, p.fonts.ellipsis,
                         [&](std::string_view t) { return width_in(font, t); });
  }
  auto size = text_size(shown);
  ImVec2 chip(size.x + pad_x * 2, size.y + pad_y * 2);
  auto at = ImGui::GetCursorScreenPos();
  // The dummy item reserves the chip's space and gives IsItemHovered a rectangle to test; the chip
  // is painted over it afterwards.
  ImGui::Dummy(chip);
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(at, ImVec2(at.x + chip.x, at.y + chip.y), to_toolkit(fill),
                      px(p.fonts, 4.0f));
  auto ink = chip_text_colour(fill);
  draw->AddText(ImVec2(at.x + pad_x, at.y + pad_y), to_toolkit(ink), shown.data(),
                shown.data() + shown.size());
  ImGui::PopFont();
  record_item(p, shown, ink);
  bool hovered = ImGui::IsItemHovered();
  if (shown != text) hover_text(p, text);
  return hovered;
}

void label_fitted(Painter& p, std::string_view text, float max_width, Rgba colour, ImFont* font) {
  // Measures with the font that label_line will actually use: the given one, otherwise the current
  // one.
  ImFont* used = font ? font : ImGui::GetFont();
  auto shown = cut_to_width(text, max_width, p.fonts.ellipsis,
                            [&](std::string_view t) { return width_in(used, t); });
  label_line(p, shown, colour, font);
  if (shown != text) hover_text(p, text);
}

void space(Painter& p, float height) {
  ImGui::Dummy(ImVec2(0.0f, px(p.fonts, height)));
}

}  // namespace velmora::ui
