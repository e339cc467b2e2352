/*
 * Checks in death tests that fatal's text reaches standard error by default, goes to an installed
 * reporter instead, and goes back to standard error once the reporter is cleared.
 */
#include "base/fatal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velmora {
namespace {

void report_with_mark(std::string_view text) {
  // Writes to standard error with a mark, because the death test only matches what the dying
  // process wrote there.
  std::fprintf(stderr, "reported <%s>\n", std::string(text).c_str());
}

TEST(Fatal, GoesToTheReporterWhenOneIsSetElseToStandardError) {
  EXPECT_DEATH(fatal("broken invariant"), "^fatal: broken invariant");
  set_fatal_reporter(report_with_mark);
  EXPECT_DEATH(fatal("broken invariant"), "reported <fatal: broken invariant>");
  set_fatal_reporter(nullptr);
  EXPECT_DEATH(fatal("again"), "^fatal: again");
}

}  // namespace
}  // namespace velmora
