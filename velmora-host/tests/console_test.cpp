/*
 * Checks command_words on console lines: leading byte order marks are dropped, spaces, tabs and
 * the no-break space separate words, empty or blank lines give no words, and a mark inside a word
 * stays part of it.
 */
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

}  // namespace
}  // namespace velmora
