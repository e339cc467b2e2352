#include "ui/look.hpp"

namespace velmora::ui {

Rgba person_colour(std::uint32_t rgb) {
  return Rgba{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
              static_cast<std::uint8_t>(rgb), 255};
}

Rgba chip_text_colour(Rgba fill) {
  // In ten-thousandths, so that a value of exactly 160 isn't moved by rounding.
  std::uint32_t luminance = 2126u * fill.r + 7152u * fill.g + 722u * fill.b;
  return luminance > 160u * 10000u ? colour::chip_dark : colour::white;
}

}  // namespace velmora::ui
