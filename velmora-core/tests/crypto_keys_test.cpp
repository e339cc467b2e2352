// Host key pairs, their fingerprints, random bytes and hex.

#include <gtest/gtest.h>

#include <set>

#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"

namespace velmora {
namespace {

// Byte i is first + i * step, cut to 8 bits. So (0, 1) counts 0 to 31, and (0xff, 0) gives 32
// bytes of 0xff.
Bytes32 filled(std::uint8_t first, std::uint8_t step) {
  Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * step);
  return key;
}

TEST(HostKeyFingerprint, MatchesKnownValues) {
  struct Case {
    const char* name;
    Bytes32 key;
    const char* expected;
  };
  const Case cases[] = {
      {"zeros", filled(0, 0), "MZUH-VLPY-MK"},
      {"counting", filled(0, 1), "MMG4-2KLG-YQ"},
      {"all ones", filled(0xff, 0), "V6LB-G5QP-OJ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_key_fingerprint(c.key), c.expected);
  }
}

// A fingerprint has the form XXXX-XXXX-XX: dashes at positions 4 and 9, and the other ten
// characters drawn from A-Z and 2-7, the RFC 4648 base32 alphabet.
TEST(HostKeyFingerprint, HasTwelveCharactersInThreeGroups) {
  for (int i = 0; i < 50; ++i) {
    const std::string fingerprint = host_key_fingerprint(generate_host_keypair().public_key);
    SCOPED_TRACE(fingerprint);
    ASSERT_EQ(fingerprint.size(), 12u);
    for (std::size_t at = 0; at < fingerprint.size(); ++at) {
      const char ch = fingerprint[at];
      if (at == 4 || at == 9) {
        EXPECT_EQ(ch, '-');
      } else {
        EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7'));
      }
    }
  }
}

// The stored public key must be the X25519 public key of its private half, and two fresh pairs
// must differ.
TEST(HostKeypair, GeneratedPairsAreDistinctAndConsistent) {
  const HostKeypair a = generate_host_keypair();
  const HostKeypair b = generate_host_keypair();
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_EQ(x25519_public_key(a.private_key), a.public_key);
  EXPECT_NE(host_key_fingerprint(a.public_key), host_key_fingerprint(b.public_key));
}

TEST(HostKeypair, FileFormRoundTrips) {
  const HostKeypair keys = generate_host_keypair();
  const auto bytes = host_keypair_to_bytes(keys);
  // The file form begins with the 32 private key bytes.
  EXPECT_TRUE(std::equal(keys.private_key.begin(), keys.private_key.end(), bytes.begin()));
  const auto read = host_keypair_from_bytes(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->private_key, keys.private_key);
  EXPECT_EQ(read->public_key, keys.public_key);
  EXPECT_EQ(host_key_fingerprint(read->public_key), host_key_fingerprint(keys.public_key));
}

// Only the exact length is read back; 63 bytes, one byte more, and empty input are all refused.
// Flipping byte 40, which lies past the private half, makes the two halves disagree.
TEST(HostKeypair, RefusesWrongLengthOrMismatchedHalves) {
  const auto bytes = host_keypair_to_bytes(generate_host_keypair());
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  auto mismatched = bytes;
  mismatched[40] ^= 1;
  EXPECT_FALSE(host_keypair_from_bytes(ByteSpan(bytes.data(), 63)));
  EXPECT_FALSE(host_keypair_from_bytes(longer));
  EXPECT_FALSE(host_keypair_from_bytes({}));
  EXPECT_FALSE(host_keypair_from_bytes(mismatched));
}

// Each byte becomes two lower-case digits, so 0x0f gives "0f". No bytes give an empty string.
TEST(ToHex, WritesTwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(RandomBytes, DiffersBetweenCalls) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    seen.insert(to_hex(random_bytes_16()));
    seen.insert(to_hex(random_bytes_32()));
  }
  // Forty distinct hex strings means no call repeated a value. The 16- and 32-byte results differ
  // in length, so they can never collide with each other.
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace velmora
