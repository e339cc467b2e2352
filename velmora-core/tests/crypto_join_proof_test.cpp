// The join proof and the request code derived from a handshake hash.

#include <gtest/gtest.h>

#include "base/rfc4648.hpp"
#include "crypto/join_proof.hpp"
#include "crypto/secrets.hpp"

namespace velmora {
namespace {

// Gives bytes 0, 1, ..., 31, which the known-value tests use as a handshake hash.
Bytes32 counting() {
  Bytes32 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

Bytes32 filled(std::uint8_t value) {
  Bytes32 bytes{};
  bytes.fill(value);
  return bytes;
}

TEST(AuthTag, MatchesKnownValue) {
  // HMAC-SHA256(key 0x01 x 32, "velmora-join-v1" || 00 01 .. 1f).
  EXPECT_EQ(to_hex(auth_tag(filled(1), counting())),
            "11475432422516bd26a0c64e4de7982701841ec1eee0bab38395f217ee3d61da");
}

// A proof checks out only with the secret and hash it was made from. Another secret, another hash,
// a flipped bit, a 31-byte prefix or an empty span are all refused.
TEST(AuthTag, MatchesOnlyItsSecretAndHandshake) {
  const Bytes32 secret = random_bytes_32();
  const Bytes32 hash = random_bytes_32();
  const Bytes32 proof = auth_tag(secret, hash);
  EXPECT_TRUE(check_auth_tag(secret, hash, proof));
  EXPECT_FALSE(check_auth_tag(random_bytes_32(), hash, proof));
  EXPECT_FALSE(check_auth_tag(secret, random_bytes_32(), proof));
  Bytes32 altered = proof;
  altered[31] ^= 0x80;
  EXPECT_FALSE(check_auth_tag(secret, hash, altered));
  // check_auth_tag takes a span, so a proof of the wrong length reaches it and must be refused
  // rather than read past.
  EXPECT_FALSE(check_auth_tag(secret, hash, ByteSpan(proof.data(), 31)));
  EXPECT_FALSE(check_auth_tag(secret, hash, {}));
}

// Fixed hashes pin the exact code that request_code derives from each one.
TEST(RequestCode, MatchesKnownValues) {
  // A hash whose code digest starts with bytes that are all multiples of 24 (c0 78 30 78).
  const auto first_character =
      hex_decode("7ef86e6991476a8d9e8f4b9f16a49c161e494a73f4ef90d22f79138651777e19");
  ASSERT_TRUE(first_character);
  const Bytes32 count = counting();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> hash;
    const char* expected;
  };
  const Case cases[] = {
      {"zeros", std::vector<std::uint8_t>(32, 0), "WJXJ"},
      {"counting", std::vector<std::uint8_t>(count.begin(), count.end()), "AJPM"},
      {"all ones", std::vector<std::uint8_t>(32, 0xff), "DGFH"},
      {"multiples of 24", *first_character, "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_code(c.hash), c.expected);
  }
}

// Over 200 random hashes, each code is four characters from request_code_alphabet, and the same
// hash always gives the same code.
TEST(RequestCode, IsFourAlphabetCharactersAndStable) {
  for (int i = 0; i < 200; ++i) {
    const Bytes32 hash = random_bytes_32();
    const std::string code = request_code(hash);
    ASSERT_EQ(code.size(), 4u);
    for (char ch : code) EXPECT_NE(request_code_alphabet.find(ch), std::string_view::npos);
    EXPECT_EQ(request_code(hash), code);
  }
}

}  // namespace
}  // namespace velmora
