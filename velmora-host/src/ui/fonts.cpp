#include "ui/fonts.hpp"

#include <imgui.h>

#include <fstream>
#include <iterator>

namespace velmora::ui {
namespace {

enum FontFile { regular_file, bold_file, mono_file, fallback_file, font_file_count };

// Debian's places for the files (fonts-dejavu-core, fonts-droid-fallback).
constexpr const char* font_paths[font_file_count][2] = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", nullptr},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", nullptr},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", nullptr},
    {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
     "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf"},
};

std::vector<unsigned char> read_font(const char* const (&paths)[2]) {
  for (const char* path : paths) {
    if (!path) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (!bytes.empty()) return bytes;
  }
  return {};
}

// Characters every frame may use: printable ASCII and Latin-1, dashes, quotes, the middle dot,
// the ellipsis.
void add_base_glyphs(GlyphSet& glyphs) {
  for (char32_t c = 0x20; c <= 0x7E; ++c) glyphs.insert(c);
  for (char32_t c = 0xA0; c <= 0xFF; ++c) glyphs.insert(c);
  for (char32_t c = 0x2010; c <= 0x2027; ++c) glyphs.insert(c);
  glyphs.insert(0xFFFD);
}

// One text style: `file` at `size`, with the fallback font merged in for what it lacks.
ImFont* add_style(FontBook& book, ImFontAtlas& atlas, FontFile file, float size) {
  auto& main = book.files[file].empty() ? book.files[regular_file] : book.files[file];
  if (main.empty()) {
    ImFontConfig config;
    config.SizePixels = size;
    return atlas.AddFontDefault(&config);
  }
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the book keeps the bytes for every rebuild
  auto* font = atlas.AddFontFromMemoryTTF(main.data(), static_cast<int>(main.size()), size, &config,
                                          book.ranges.data());
  for (FontFile extra : {regular_file, fallback_file}) {
    auto& bytes = book.files[extra];
    if (bytes.empty() || &bytes == &main) continue;
    ImFontConfig merge;
    merge.MergeMode = true;
    merge.FontDataOwnedByAtlas = false;
    atlas.AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), size, &merge,
                               book.ranges.data());
  }
  return font;
}

}  // namespace

void add_glyphs(GlyphSet& glyphs, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80         ? 1
                 : lead >> 5 == 0x6  ? 2
                 : lead >> 4 == 0xE  ? 3
                 : lead >> 3 == 0x1E ? 4
                                     : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
      ++i;  // not a lead byte, or cut short
      continue;
    }
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = valid && (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    i += valid ? static_cast<std::size_t>(length) : 1;
    if (valid && c >= 0x20) glyphs.insert(c);
  }
}

FontBook load_font_book() {
  FontBook book;
  for (int file = 0; file < font_file_count; ++file)
    book.files.push_back(read_font(font_paths[file]));
  return book;
}

bool needs_glyphs(const FontBook& book, const GlyphSet& wanted) {
  for (char32_t c : wanted) {
    // The atlas holds 16-bit characters only; others show as the replacement character.
    if (c <= 0xFFFF && !book.built.contains(c)) return true;
  }
  return book.built.empty();
}

void build_fonts(FontBook& book, ImFontAtlas& atlas, const GlyphSet& wanted) {
  add_base_glyphs(book.built);
  for (char32_t c : wanted) {
    if (c <= 0xFFFF) book.built.insert(c);
  }
  // Ranges are pairs of first and last character, ending with a zero.
  book.ranges.clear();
  for (char32_t c : book.built) {
    if (!book.ranges.empty() && static_cast<char32_t>(book.ranges.back()) + 1 == c) {
      book.ranges.back() = static_cast<unsigned short>(c);
      continue;
    }
    book.ranges.push_back(static_cast<unsigned short>(c));
    book.ranges.push_back(static_cast<unsigned short>(c));
  }
  book.ranges.push_back(0);
  atlas.Clear();
  Fonts& f = book.fonts;
  f.body = add_style(book, atlas, regular_file, 13.0f);
  f.strong = add_style(book, atlas, bold_file, 13.0f);
  f.title = add_style(book, atlas, bold_file, 15.0f);
  f.chip = add_style(book, atlas, regular_file, 12.5f);
  f.small = add_style(book, atlas, regular_file, 12.0f);
  f.mono = add_style(book, atlas, mono_file, 13.0f);
  f.code = add_style(book, atlas, mono_file, 16.0f);
  f.heading = add_style(book, atlas, regular_file, 16.0f);
  f.large = add_style(book, atlas, regular_file, 18.0f);
  atlas.Build();
}

}  // namespace velmora::ui
