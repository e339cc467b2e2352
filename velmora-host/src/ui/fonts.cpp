#include "ui/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace velmora::ui {
namespace {

// What each role asks fontconfig for, and a character its face must have (the fallback's
// is a CJK one, the script the others lack).
struct FontQuery {
  const char* pattern;
  std::optional<char32_t> must_have;
};

constexpr FontQuery font_queries[font_role_count] = {
    {"sans-serif", std::nullopt},
    {"sans-serif:weight=bold", std::nullopt},
    {"monospace", std::nullopt},
    {"sans-serif:lang=zh-cn", U'\u738b'},
};

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), {});
}

// The toolkit's rasteriser reads TrueType and OpenType (CFF) faces only.
bool readable_format(FcPattern* match) {
  FcChar8* format = nullptr;
  if (FcPatternGetString(match, FC_FONTFORMAT, 0, &format) != FcResultMatch) return false;
  std::string_view name(reinterpret_cast<const char*>(format));
  return name == "TrueType" || name == "CFF";
}

FontFile find_font(FcConfig* config, const FontQuery& query) {
  FontFile found;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(query.pattern));
  if (!pattern) return found;
  if (query.must_have) {
    FcCharSet* chars = FcCharSetCreate();
    FcCharSetAddChar(chars, *query.must_have);
    FcPatternAddCharSet(pattern, FC_CHARSET, chars);
    FcCharSetDestroy(chars);
  }
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return found;
  FcChar8* file = nullptr;
  int index = 0;
  FcCharSet* chars = nullptr;
  bool has_char =
      !query.must_have || (FcPatternGetCharSet(match, FC_CHARSET, 0, &chars) == FcResultMatch &&
                           FcCharSetHasChar(chars, *query.must_have));
  if (has_char && readable_format(match) &&
      FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    found.path = reinterpret_cast<const char*>(file);
    found.index = index;
    found.bytes = read_bytes(found.path);
  }
  FcPatternDestroy(match);
  return found;
}

// Characters every frame may use: printable ASCII and Latin-1, dashes, quotes, the middle dot,
// the ellipsis.
void add_base_glyphs(GlyphSet& glyphs) {
  for (char32_t c = 0x20; c <= 0x7E; ++c) glyphs.insert(c);
  for (char32_t c = 0xA0; c <= 0xFF; ++c) glyphs.insert(c);
  for (char32_t c = 0x2010; c <= 0x2027; ++c) glyphs.insert(c);
  glyphs.insert(0xFFFD);
}

ImFont* add_face(ImFontAtlas& atlas, FontFile& file, float size, bool merge,
                 const unsigned short* ranges) {
  ImFontConfig config;
  config.MergeMode = merge;
  config.FontNo = file.index;
  config.FontDataOwnedByAtlas = false;  // the book keeps the bytes for every rebuild
  return atlas.AddFontFromMemoryTTF(file.bytes.data(), static_cast<int>(file.bytes.size()), size,
                                    &config, ranges);
}

// One text style: the role's face at `size`, with the regular and fallback faces merged in for
// what it lacks; the toolkit's own font when no face was found.
ImFont* add_style(FontBook& book, ImFontAtlas& atlas, FontRole role, float size) {
  auto* main = &book.files[role];
  if (main->bytes.empty()) main = &book.files[regular_font];
  if (main->bytes.empty()) {
    ImFontConfig config;
    config.SizePixels = size;
    return atlas.AddFontDefault(&config);
  }
  auto* font = add_face(atlas, *main, size, false, book.ranges.data());
  for (FontRole extra : {regular_font, fallback_font}) {
    auto& file = book.files[extra];
    if (file.bytes.empty() || &file == main) continue;
    add_face(atlas, file, size, true, book.ranges.data());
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
  book.files.resize(font_role_count);
  // A configuration of its own, read now, so that a changed FONTCONFIG_FILE counts.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return book;
  for (int role = 0; role < font_role_count; ++role) {
    book.files[static_cast<std::size_t>(role)] = find_font(config, font_queries[role]);
  }
  FcConfigDestroy(config);
  return book;
}

bool needs_glyphs(const FontBook& book, const GlyphSet& wanted, float scale) {
  if (book.built.empty() || book.built_scale != scale) return true;
  for (char32_t c : wanted) {
    // The atlas holds 16-bit characters only; others show as the replacement character.
    if (c <= 0xFFFF && !book.built.contains(c)) return true;
  }
  return false;
}

void build_fonts(FontBook& book, ImFontAtlas& atlas, const GlyphSet& wanted, float scale) {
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
  f.scale = scale;
  f.body = add_style(book, atlas, regular_font, 13.0f * scale);
  f.strong = add_style(book, atlas, bold_font, 13.0f * scale);
  f.title = add_style(book, atlas, bold_font, 15.0f * scale);
  f.chip = add_style(book, atlas, regular_font, 12.5f * scale);
  f.small = add_style(book, atlas, regular_font, 12.0f * scale);
  f.mono = add_style(book, atlas, mono_font, 13.0f * scale);
  f.code = add_style(book, atlas, mono_font, 16.0f * scale);
  f.heading = add_style(book, atlas, regular_font, 16.0f * scale);
  f.large = add_style(book, atlas, regular_font, 18.0f * scale);
  atlas.Build();
  book.built_scale = scale;
  f.ellipsis = f.body->FindGlyphNoFallback(0x2026) ? "\u2026" : "...";
}

}  // namespace velmora::ui
