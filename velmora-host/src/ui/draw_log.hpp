#pragma once
// Where a frame put its texts: for each text drawn, its rectangle in window coordinates and its
// colour. Filled only when someone watches the frames (tests, tools); the window never reads it.

#include <map>
#include <string>
#include <vector>

#include "ui/look.hpp"

namespace velmora::ui {

struct DrawnText {
  std::string text;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  ///< the item's rectangle, window coordinates
  Rgba colour;                           ///< the text's colour
};

struct DrawLog {
  std::vector<DrawnText> texts;
  std::map<std::string, DrawnText> areas;  ///< named areas that hold texts, such as "log box"
};

/// The first text drawn that equals `text`; none without one.
const DrawnText* find_drawn(const DrawLog& log, const std::string& text);

}  // namespace velmora::ui
