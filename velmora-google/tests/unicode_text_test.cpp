/*
 * These tests check unicode_lowercase on case mappings that are not one-to-one, and check that
 * has_control_characters and without_control_characters agree on the same inputs. Each table row
 * names its case, and the loops report failures under that name.
 */
#include "google/unicode_text.hpp"

#include <gtest/gtest.h>

namespace velmora::google {
namespace {

TEST(UnicodeLowercase, LowersEveryScriptWithItsSpecialCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"ascii address", "Ann.Lee+Tag@Example.COM", "ann.lee+tag@example.com"},
      {"latin letters", "\xC3\x80\xC3\x89\xC3\x8E\xC3\x96", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB6"},
      {"cyrillic", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", "\xD0\xB0\xD0\xBD\xD0\xBD\xD0\xB0"},
      {"capital I with dot above", "\xC4\xB0", "i\xCC\x87"},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3@x", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82@x"},
      {"sigma inside a word", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"sigma alone", "\xCE\xA3", "\xCF\x83"},
      {"deseret, four bytes", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"already lower and digits", "abc123", "abc123"},
      {"bytes that aren't UTF-8 stay",
       "A\xFF"
       "B",
       "a\xFF"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_lowercase(c.text), c.lower);
  }
}

TEST(ControlCharacters, AreFoundAndRemovedInBothRanges) {
  struct Case {
    const char* name;
    std::string text;
    bool has;
    std::string without;
  };
  // Only the control code points are dropped, so "[2J" after an escape stays. The no-break space
  // shares a lead byte with the C1 range but is not flagged. The nul case gives its length
  // explicitly, because a plain literal would end at the nul.
  const Case cases[] = {
      {"plain", "Ann Lee", false, "Ann Lee"},
      {"escape", "Ann\x1B[2JLee", true, "Ann[2JLee"},
      {"line feed", "a\nb", true, "ab"},
      {"delete", "a\x7F", true, "a"},
      {"next line (C1)", "Ann\xC2\x85", true, "Ann"},
      {"no-break space is fine",
       "a\xC2\xA0"
       "b",
       false,
       "a\xC2\xA0"
       "b"},
      {"nul", std::string("a\0b", 3), true, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_control_characters(c.text), c.has);
    EXPECT_EQ(without_control_characters(c.text), c.without);
  }
}

}  // namespace
}  // namespace velmora::google
