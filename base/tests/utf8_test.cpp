// The one UTF-8 reader: well-formed and ill-formed sequences, repair, and White_Space trimming.

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// The first code point is read only for valid texts; for invalid ones only is_valid_utf8 is
// checked.
TEST(Utf8, ReadsWellFormedAndRefusesIllFormedSequences) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    char32_t first;  // the first code point when valid
  };
  const std::vector<Case> cases = {
      {"ascii", "abc", true, U'a'},
      {"long ascii run", "abcdefghijklmnopqrstuvwxyz", true, U'a'},
      {"two bytes", "\xC3\xA9", true, U'\u00E9'},
      {"three bytes", "\xE2\x82\xAC", true, U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", true, U'\U0001F600'},
      {"last code point", "\xF4\x8F\xBF\xBF", true, U'\U0010FFFF'},
      {"ill-formed after an ascii run", "abcdefghij\xFF", false, 0},
      {"lone continuation", "\x80", false, 0},
      {"overlong two bytes", "\xC0\xAF", false, 0},
      {"overlong three bytes", "\xE0\x80\xAF", false, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false, 0},
      {"surrogate", "\xED\xA0\x80", false, 0},
      {"truncated", "\xE4\xB8", false, 0},
      {"bad continuation", "\xE4\x41\x80", false, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, 0},
      {"lead F5", "\xF5\x80\x80\x80", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    std::size_t pos = 0;
    auto first = next_code_point(c.text, pos);
    if (c.valid) {
      ASSERT_TRUE(first);
      EXPECT_EQ(*first, c.first);
      EXPECT_GT(pos, 0u);
    }
  }
}

// A refused sequence leaves pos in place, and so does reading at the end of the text.
TEST(Utf8, IllFormedSequenceLeavesPositionUnmoved) {
  const std::string text = "\xE4\xB8";
  std::size_t pos = 0;
  EXPECT_FALSE(next_code_point(text, pos));
  EXPECT_EQ(pos, 0u);
  pos = text.size();
  EXPECT_FALSE(next_code_point(text, pos));
}

TEST(Utf8, RepairReplacesEachIllFormedByte) {
  EXPECT_EQ(repair_utf8("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(repair_utf8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The cut-off E4 B8 gives two replacements, because after E4 fails the scan restarts at B8, a
  // continuation byte that cannot lead.
  EXPECT_EQ(repair_utf8("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Covers the whole White_Space range 0x2000 to 0x200A by its ends.
TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Format characters and the byte-order mark are not White_Space.
  for (char32_t c : {0x00, 0x41, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF}) {
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Utf8, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"nothing to trim", "a b", "a b"},
      {"ascii spaces", " \t a b \n", "a b"},
      {"ideographic and no-break spaces", "\xE3\x80\x80x\xC2\xA0", "x"},
      {"only space", " \xE2\x80\xA8 ", ""},
      {"ill-formed byte is text", " \xFF ", "\xFF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace velmora
