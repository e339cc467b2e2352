/*
 * Checks the OAuth text helpers against tables of cases: percent-encoding of every byte outside
 * the unreserved set, percent-decoding of plus signs and broken escapes, lookup of a query
 * parameter by its exact name, and whole-piece scope matching.
 */
#include "google/oauth_text.hpp"

#include <gtest/gtest.h>

namespace velmora::google {
namespace {

TEST(PercentEncode, KeepsUnreservedBytesAndEscapesEveryOtherOne) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // Encoding works byte by byte, so each byte of a multi-byte letter and a NUL each get their own
  // escape; the last case is built with an explicit length because a plain literal would end at
  // the NUL.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d+e", "a%20b%26c%3Dd%2Be"},
      {"\xC3\xA9", "%C3%A9"},  // each byte of a two-byte letter, upper-case digits
      {"http://127.0.0.1:5", "http%3A%2F%2F127.0.0.1%3A5"},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode(c.text), c.encoded);
  }
  // form_encode keeps the pairs in order, escapes names and values alike, and writes an empty
  // value as a bare "e="; no pairs at all gives an empty string.
  EXPECT_EQ(form_encode({{"a b", "1&2"}, {"scope", "openid email"}, {"e", ""}}),
            "a%20b=1%262&scope=openid%20email&e=");
  EXPECT_EQ(form_encode({}), "");
}

TEST(PercentDecode, ReadsPlusAndEscapesAndLeavesBrokenOnesAlone) {
  struct Case {
    std::string value;
    std::string decoded;
  };
  // A '%' without two hex digits after it stays as written, hex digits are read in either case,
  // and a decoded byte that is not valid UTF-8 comes out as the replacement character.
  const Case cases[] = {
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%2b%41", "+A"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: the replacement character
      {"4/0AX-code_1", "4/0AX-code_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(percent_decode(c.value), c.decoded);
  }
}

TEST(OauthQueryParam, TakesTheFirstPieceNamedExactly) {
  // Names are compared whole, so "codes" does not answer for "code"; the first "code" wins over
  // the later one, "empty=" gives an empty value and "flag" without '=' counts as absent.
  const std::string query = "codes=x&code=4%2F0A&state=s1&code=second&empty=&flag";
  EXPECT_EQ(oauth_query_param(query, "code"), "4/0A");
  EXPECT_EQ(oauth_query_param(query, "state"), "s1");
  EXPECT_EQ(oauth_query_param(query, "empty"), "");
  EXPECT_EQ(oauth_query_param(query, "flag"), std::nullopt);  // no '='
  EXPECT_EQ(oauth_query_param(query, "error"), std::nullopt);
  EXPECT_EQ(oauth_query_param("", "code"), std::nullopt);
}

TEST(ScopeIncludes, MatchesWholeCaseSensitivePieces) {
  // The drive prefix alone must not match "drive.file", since only whole space-separated pieces
  // count.
  const std::string granted = "openid https://www.googleapis.com/auth/drive.file email";
  EXPECT_TRUE(scope_includes(granted, drive_file_scope));
  EXPECT_TRUE(scope_includes(granted, "openid"));
  EXPECT_FALSE(scope_includes(granted, "OPENID"));
  EXPECT_FALSE(scope_includes(granted, "https://www.googleapis.com/auth/drive"));
  EXPECT_FALSE(scope_includes("", drive_file_scope));
}

}  // namespace
}  // namespace velmora::google
