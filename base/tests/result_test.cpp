/*
 * Checks that Result carries either a value or an error that an ordinary function returns.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

Result<int, std::string> half(int n) {
  // The string is wrapped by unexpected so that it converts to the error side and not to the int.
  if (n % 2 != 0) return unexpected(std::string("odd number"));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd number");
}

}  // namespace
}  // namespace velmora
