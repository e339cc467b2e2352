#pragma once
// The windows' fonts: DejaVu Sans (regular and bold) and DejaVu Sans Mono, with Droid Sans
// Fallback merged in for the scripts DejaVu lacks. The atlas holds only the characters the
// windows have shown so far, and is built again when a frame brings new ones (a new name).

#include <set>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace velmora::ui {

/// The text styles, each a font at its size in pixels.
struct Fonts {
  ImFont* body = nullptr;     ///< 13, proportional: labels and buttons
  ImFont* strong = nullptr;   ///< 13, bold: headings and strong labels
  ImFont* title = nullptr;    ///< 15, bold: the session name
  ImFont* chip = nullptr;     ///< 12.5, proportional: text on chips
  ImFont* small = nullptr;    ///< 12, proportional
  ImFont* mono = nullptr;     ///< 13, monospace: log lines, key lines
  ImFont* code = nullptr;     ///< 16, monospace: request codes
  ImFont* heading = nullptr;  ///< 16, proportional
  ImFont* large = nullptr;    ///< 18, proportional: the invite window's heading
};

/// The characters of a frame's texts.
using GlyphSet = std::set<char32_t>;

/// Adds the characters of UTF-8 `text` (invalid bytes are skipped).
void add_glyphs(GlyphSet& glyphs, std::string_view text);

/// Font files read once, and the characters the atlas was last built with.
struct FontBook {
  std::vector<std::vector<unsigned char>> files;  ///< regular, bold, mono, fallback (may be empty)
  GlyphSet built;                                 ///< characters in the current atlas
  std::vector<unsigned short> ranges;             ///< glyph ranges the atlas points into
  Fonts fonts;
};

/// Reads the font files; a missing file leaves its slot empty (the toolkit's own font stands in).
FontBook load_font_book();

/// Whether `wanted` holds characters the atlas lacks.
bool needs_glyphs(const FontBook& book, const GlyphSet& wanted);

/// Builds the atlas with every character built before and those of `wanted`.
void build_fonts(FontBook& book, ImFontAtlas& atlas, const GlyphSet& wanted);

}  // namespace velmora::ui
