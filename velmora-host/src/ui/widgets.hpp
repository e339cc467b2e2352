#pragma once
// Small drawing routines shared by the two windows. Every text goes to the toolkit as plain
// text: never as a format string and never as a widget label, whose "##" would cut it short
// and change the widget's identity.

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>

#include "ui/draw_log.hpp"
#include "ui/fonts.hpp"
#include "ui/look.hpp"

namespace velmora::ui {

/// One frame's drawing context: the fonts and, when someone watches, where texts went.
struct Painter {
  const Fonts& fonts;
  DrawLog* log = nullptr;
};

/// The toolkit's colour for `colour` (stored alpha-premultiplied; the toolkit blends straight).
ImU32 to_toolkit(Rgba colour);

/// Notes the last item's rectangle for `text`.
void record_item(Painter& p, std::string_view text, Rgba colour);

/// A label that wraps at the column's edge, in `font` (the body font when none).
void label(Painter& p, std::string_view text, Rgba colour = colour::text, ImFont* font = nullptr);

/// A one-line label.
void label_line(Painter& p, std::string_view text, Rgba colour = colour::text,
                ImFont* font = nullptr);

/// Shows `text` in a tooltip while the last item is hovered.
void hover_text(Painter& p, std::string_view text);

/// A button showing `text`, told apart from others by `id`; `size` zero fits the text. True
/// when clicked.
bool button(Painter& p, std::string_view text, std::string_view id, ImVec2 size = {0, 0});

/// A popup menu entry showing `text`; true when chosen (the menu then closes).
bool menu_entry(Painter& p, std::string_view text, std::string_view id);

/// A 2-point space, a separator, then the text as a strong grey label.
void section_heading(Painter& p, std::string_view text);

/// The text on a rounded rectangle of `fill`, in dark or white as the fill needs, at most
/// `max_width` wide (device pixels; none: as wide as the text needs): a longer text is cut with
/// an ellipsis, and hovering the chip then shows it whole. Only senses hovering. True while
/// hovered.
bool color_chip(Painter& p, std::string_view text, Rgba fill, float max_width = 0.0f);

/// A one-line label at most `max_width` wide, cut with an ellipsis when longer (the whole text
/// shows on hover).
void label_fitted(Painter& p, std::string_view text, float max_width, Rgba colour = colour::text,
                  ImFont* font = nullptr);

/// The longest start of `text` that, followed by `ellipsis`, is at most `max_width` wide by
/// `width`, cut only between characters (UTF-8) and without trailing spaces; `text` itself when
/// it fits, the ellipsis alone when nothing else does.
std::string cut_to_width(std::string_view text, float max_width, std::string_view ellipsis,
                         const std::function<float(std::string_view)>& width);

/// A vertical space of `height` logical pixels.
void space(Painter& p, float height);

/// Keyboard focus moves between the controls in the order they were drawn: Tab to the next,
/// Shift+Tab to the previous. `begin_tab_order` before a frame's drawing, with the key number of
/// Tab (the toolkit's own Tab handling is switched off); `end_tab_order` after it.
void begin_tab_order(int tab_key);
void end_tab_order();

/// Makes the last item a stop of the Tab order.
void tab_stop();

}  // namespace velmora::ui
