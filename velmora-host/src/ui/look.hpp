#pragma once
// The host window's colours and the rule for the text colour on a coloured chip.

#include <cstdint>

namespace velmora::ui {

/// A colour as stored: red, green, blue and alpha, 0 to 255 (alpha-premultiplied where alpha
/// isn't 255).
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

namespace colour {
inline constexpr Rgba grey{154, 160, 168};      ///< secondary text, section titles, hints
inline constexpr Rgba green{64, 192, 87};       ///< the dot before the session name
inline constexpr Rgba red{250, 82, 82};         ///< error lines
inline constexpr Rgba orange{245, 159, 0};      ///< warnings, request codes
inline constexpr Rgba amber{221, 143, 0, 230};  ///< a join request's name chip
inline constexpr Rgba chip_dark{26, 26, 30};    ///< text on a light chip
inline constexpr Rgba white{255, 255, 255};     ///< text on a dark chip
inline constexpr Rgba text{255, 255, 255};      ///< ordinary text of the dark theme
}  // namespace colour

/// The colour of a person's chip from its 0xRRGGBB value, opaque.
Rgba person_colour(std::uint32_t rgb);

/// Dark text when 0.2126 r + 0.7152 g + 0.0722 b of the stored components is above 160, else
/// white (exactly 160 gives white).
Rgba chip_text_colour(Rgba fill);

}  // namespace velmora::ui
