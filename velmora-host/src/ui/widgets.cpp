#include "ui/widgets.hpp"

#include <string>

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
  draw->PushClipRect(min, max, true);
  draw->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
  draw->PopClipRect();
}

}  // namespace

ImU32 to_toolkit(Rgba c) {
  if (c.a == 0 || c.a == 255) return IM_COL32(c.r, c.g, c.b, c.a);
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
  record_item(p, text, colour::text);
  ImGui::EndTooltip();
}

bool button(Painter& p, std::string_view text, std::string_view id, ImVec2 size) {
  auto padding = ImGui::GetStyle().FramePadding;
  auto fit = text_size(text);
  if (size.x <= 0) size.x = fit.x + padding.x * 2;
  if (size.y <= 0) size.y = fit.y + padding.y * 2;
  ImGui::PushID(id.data(), id.data() + id.size());
  bool clicked = ImGui::Button("##button", size);
  ImGui::PopID();
  paint_on_item(text);
  record_item(p, text, colour::text);
  return clicked;
}

bool menu_entry(Painter& p, std::string_view text, std::string_view id) {
  ImGui::PushID(id.data(), id.data() + id.size());
  bool chosen = ImGui::Selectable("##entry", false, 0, text_size(text));
  ImGui::PopID();
  auto min = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddText(min, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                      text.data() + text.size());
  record_item(p, text, colour::text);
  return chosen;
}

void section_heading(Painter& p, std::string_view text) {
  space(2.0f);
  ImGui::Separator();
  label_line(p, text, colour::grey, p.fonts.strong);
}

bool color_chip(Painter& p, std::string_view text, Rgba fill) {
  ImGui::PushFont(p.fonts.chip);
  auto size = text_size(text);
  ImVec2 chip(size.x + 10.0f, size.y + 4.0f);
  auto at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(chip);
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(at, ImVec2(at.x + chip.x, at.y + chip.y), to_toolkit(fill), 4.0f);
  auto ink = chip_text_colour(fill);
  draw->AddText(ImVec2(at.x + 5.0f, at.y + 2.0f), to_toolkit(ink), text.data(),
                text.data() + text.size());
  ImGui::PopFont();
  record_item(p, text, ink);
  return ImGui::IsItemHovered();
}

void space(float height) {
  ImGui::Dummy(ImVec2(0.0f, height));
}

}  // namespace velmora::ui
