#pragma once
// The windows' fonts, found through fontconfig: a proportional face (regular and bold), a
// monospace face, and a fallback face merged in for the scripts the first ones lack (CJK). The
// atlas holds only the characters the windows have shown so far, and is built again when a
// frame brings new ones (a new name) or the screen's scale changes. Where fontconfig finds
// nothing usable, the toolkit's own font stands in, with ASCII in place of the characters it
// lacks ("..." for the ellipsis).

#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace velmora::ui {

/// The text styles, each a font at its size in pixels (points times the screen's scale).
struct Fonts {
  ImFont* body = nullptr;           ///< 13, proportional: labels and buttons
  ImFont* strong = nullptr;         ///< 13, bold: headings and strong labels
  ImFont* title = nullptr;          ///< 15, bold: the session name
  ImFont* chip = nullptr;           ///< 12.5, proportional: text on chips
  ImFont* small = nullptr;          ///< 12, proportional
  ImFont* mono = nullptr;           ///< 13, monospace: log lines, key lines
  ImFont* code = nullptr;           ///< 16, monospace: request codes
  ImFont* heading = nullptr;        ///< 16, proportional
  ImFont* large = nullptr;          ///< 18, proportional: the invite window's heading
  float scale = 1.0f;               ///< device pixels per logical pixel
  std::string ellipsis = "\u2026";  ///< "…", or "..." when the fonts can't show it
};

/// A length in logical pixels as device pixels.
inline float px(const Fonts& fonts, float logical) {
  return logical * fonts.scale;
}

/// The characters of a frame's texts.
using GlyphSet = std::set<char32_t>;

/// Adds the characters of UTF-8 `text` (invalid bytes are skipped).
void add_glyphs(GlyphSet& glyphs, std::string_view text);

/// One font file as fontconfig named it; `bytes` empty when none was found or it can't be read.
struct FontFile {
  std::string path;
  int index = 0;  ///< the face inside a collection file
  std::vector<unsigned char> bytes;
};

/// The four faces a role is given.
enum FontRole { regular_font, bold_font, mono_font, fallback_font, font_role_count };

/// Font files read once, and the characters and scale the atlas was last built with.
struct FontBook {
  std::vector<FontFile> files;         ///< by FontRole
  GlyphSet built;                      ///< characters in the current atlas
  float built_scale = 0.0f;            ///< the scale of the current atlas
  std::vector<unsigned short> ranges;  ///< glyph ranges the atlas points into
  Fonts fonts;
};

/// Asks fontconfig (as configured now, FONTCONFIG_FILE included) for the four faces and reads
/// them; a face not found leaves its slot empty.
FontBook load_font_book();

/// Whether the atlas lacks characters of `wanted` or was built for another scale.
bool needs_glyphs(const FontBook& book, const GlyphSet& wanted, float scale);

/// Builds the atlas at `scale` with every character built before and those of `wanted`.
void build_fonts(FontBook& book, ImFontAtlas& atlas, const GlyphSet& wanted, float scale);

}  // namespace velmora::ui
