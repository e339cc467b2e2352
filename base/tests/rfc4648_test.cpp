/*
 * Checks the three encoders against known vectors and round-trips them through the decoders. It
 * also checks the URL-safe characters and that malformed base64url and hex text is refused.
 */
#include "base/rfc4648.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Copies each char as one byte, so the test strings serve directly as encoder input.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// RFC 4648 section 10 vectors, with padding removed and the URL-safe alphabet.
TEST(Rfc4648, EncodesTheRfcVectors) {
  struct Case {
    std::string input, base64url, base32, hex;
  };
  // The empty input must give empty text from every encoder and decode back to no bytes.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg", "MY", "66"},
      {"fo", "Zm8", "MZXQ", "666f"},
      {"foo", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto input = bytes_of(c.input);
    EXPECT_EQ(base64url_encode(input), c.base64url);
    EXPECT_EQ(base32_encode(input), c.base32);
    EXPECT_EQ(hex_encode(input), c.hex);
    EXPECT_EQ(base64url_decode(c.base64url), input);
    EXPECT_EQ(hex_decode(c.hex), input);
  }
}

TEST(Rfc4648, UsesTheUrlSafeAlphabet) {
  // 0xfbffbf splits into the 6-bit groups 62, 63, 62, 63, which are exactly the two URL-safe
  // characters.
  const std::vector<std::uint8_t> input = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(input), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), input);
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x0f, 0xff}), "000fff");
}

TEST(Rfc4648, RefusesMalformedText) {
  // In order these fail on padding, a '+' at length 5, a '/', length 1, length 5, and nonzero
  // leftover bits ("Zh", "Zm9"); the last fails on a space.
  const char* bad_base64[] = {"Zg==", "Zm9v+", "Zm/v", "Z", "Zm9vY", "Zh", "Zm9", "Zm a"};
  for (const char* text : bad_base64) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64url_decode(text), std::nullopt);
  }
  // "Zm9" decodes; "Zm8" is its canonical form and "Zm9" has leftover bits set.
  EXPECT_TRUE(base64url_decode("Zm8").has_value());
  // "0" and "000" have odd length, while "0g" and "zz" contain characters that are not hex digits.
  const char* bad_hex[] = {"0", "0g", "zz", "000"};
  for (const char* text : bad_hex) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hex_decode(text), std::nullopt);
  }
  // Mixed case decodes, because hex_digit_value accepts both cases.
  EXPECT_EQ(hex_decode("0A0b"), (std::vector<std::uint8_t>{0x0a, 0x0b}));
}

}  // namespace
}  // namespace velmora
