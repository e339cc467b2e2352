// Cutting a text to a width: whole characters only, an ellipsis after what is kept.
#include "ui/widgets.hpp"

#include <gtest/gtest.h>

namespace velmora::ui {
namespace {

// Every character (not byte) is 10 wide; the ellipsis too.
float width_of(std::string_view text) {
  float width = 0;
  for (unsigned char c : text) width += (c & 0xC0) != 0x80 ? 10.0f : 0.0f;
  return width;
}

TEST(CutToWidth, KeepsWholeCharactersAndEndsWithTheEllipsis) {
  const std::string e = "\u2026";
  const std::string cjk = "\xe7\x8e\x8b\xe8\x8a\xb3\xe7\x8e\x8b\xe8\x8a\xb3";  // four characters
  struct Case {
    const char* name;
    std::string text;
    float width;
    std::string shown;
  };
  const Case cases[] = {
      {"fits", "Ann", 30, "Ann"},
      {"one too many", "Anna", 30, "An" + e},
      {"CJK, never mid-character", cjk, 35, "\xe7\x8e\x8b\xe8\x8a\xb3" + e},
      {"spaces before the cut go", "Ab   cdef", 60, "Ab" + e},
      {"nothing but the ellipsis fits", "Anna", 5, e},
      {"three-dot ellipsis", "Annabelle", 60, "Ann..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ellipsis = std::string_view(c.name) == "three-dot ellipsis" ? "..." : e;
    // "..." is three characters wide here.
    EXPECT_EQ(cut_to_width(c.text, c.width, ellipsis, width_of), c.shown);
  }
}

}  // namespace
}  // namespace velmora::ui
