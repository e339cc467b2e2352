#include "host/console.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CommandWords, SplitsAtWhiteSpaceAfterByteOrderMarks) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"plain", "ask on", {"ask", "on"}},
      {"marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "ask  on",
       {"ask", "on"}},
      {"tabs and ends", "\t newlink  extra \t", {"newlink", "extra"}},
      {"no-break space", "ask\xC2\xA0on", {"ask", "on"}},
      {"empty", "", {}},
      {"spaces only", "   ", {}},
      {"mark inside a word stays",
       "a\xEF\xBB\xBF"
       "b",
       {"a\xEF\xBB\xBF"
        "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_words(c.line), c.words);
  }
}

TEST(Utf8, AcceptsValidAndRefusesBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("ask on \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

}  // namespace
}  // namespace velmora
