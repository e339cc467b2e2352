/*
 * Searches a frame's drawn texts, in drawing order, for an exact match.
 */
#include "ui/draw_log.hpp"

namespace velmora::ui {

const DrawnText* find_drawn(const DrawLog& log, const std::string& text) {
  for (const auto& item : log.texts) {
    if (item.text == text) return &item;
  }
  return nullptr;
}

}  // namespace velmora::ui
