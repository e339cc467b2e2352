// The NK handshake between an editor (initiator) and the relay (responder).

#include <gtest/gtest.h>

#include "base/rfc4648.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/host_key.hpp"

namespace velmora {
namespace {

std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

struct Finished {
  NoiseTransport initiator;
  NoiseTransport responder;
};

// Drives the exchange in the only order the states accept: the initiator writes "hello", the
// responder reads it and writes "welcome", and the initiator reads that. Both states must then
// report finished before each one becomes a transport.
Finished run_handshake(const HostKeypair& keys) {
  HandshakeState initiator = noise_initiator(keys.public_key);
  HandshakeState responder = noise_params(keys.private_key);
  auto first = write_message(initiator, text("hello"));
  EXPECT_TRUE(first);
  auto hello = read_message(responder, *first);
  EXPECT_TRUE(hello) << describe(hello.error());
  EXPECT_EQ(*hello, text("hello"));
  auto second = write_message(responder, text("welcome"));
  EXPECT_TRUE(second);
  auto welcome = read_message(initiator, *second);
  EXPECT_TRUE(welcome) << describe(welcome.error());
  EXPECT_EQ(*welcome, text("welcome"));
  EXPECT_TRUE(is_handshake_finished(initiator));
  EXPECT_TRUE(is_handshake_finished(responder));
  // into_transport takes each state by move, so neither HandshakeState is used after this line.
  return {std::move(*into_transport(std::move(initiator))),
          std::move(*into_transport(std::move(responder)))};
}

// Both ends must reach the same handshake hash, and the keys must cross over: what the initiator
// seals the responder opens, and the reverse.
TEST(Handshake, BothSidesAgreeAndTransportsInteroperate) {
  const HostKeypair keys = generate_host_keypair();
  Finished done = run_handshake(keys);
  EXPECT_EQ(done.initiator.handshake_hash, done.responder.handshake_hash);
  const auto payload = text("ping");
  // A sealed message is the payload plus the AEAD tag, so "ping" needs 4 + aead_tag_bytes bytes.
  std::vector<std::uint8_t> sealed(payload.size() + aead_tag_bytes);
  ASSERT_TRUE(encrypt_with_ad(done.initiator.send, {}, {payload}, sealed));
  std::vector<std::uint8_t> opened(payload.size());
  ASSERT_TRUE(decrypt_with_ad(done.responder.receive, {}, sealed, opened));
  EXPECT_EQ(opened, payload);
  ASSERT_TRUE(encrypt_with_ad(done.responder.send, {}, {payload}, sealed));
  ASSERT_TRUE(decrypt_with_ad(done.initiator.receive, {}, sealed, opened));
  EXPECT_EQ(opened, payload);
}

// Only the host key pair is shared between the two runs, so any difference in the hashes comes
// from what each run draws for itself.
TEST(Handshake, FreshEphemeralKeysGiveFreshHandshakeHashes) {
  const HostKeypair keys = generate_host_keypair();
  EXPECT_NE(run_handshake(keys).initiator.handshake_hash,
            run_handshake(keys).initiator.handshake_hash);
}

// A key pair read back from its file form must keep its fingerprint and act as responder for an
// initiator that holds only the public half.
TEST(Handshake, KeyPairReadBackFromFileFormServesAnInitiatorThatKnowsThePublicKey) {
  const HostKeypair written = generate_host_keypair();
  const auto read = host_keypair_from_bytes(host_keypair_to_bytes(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(host_key_fingerprint(read->public_key), host_key_fingerprint(written.public_key));
  // public_only leaves private_key at its default, which shows the initiator needs nothing but the
  // public key.
  HostKeypair public_only;
  public_only.public_key = written.public_key;
  HandshakeState initiator = noise_initiator(public_only.public_key);
  HandshakeState responder = noise_params(read->private_key);
  auto first = write_message(initiator, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(read_message(responder, *first));
  auto second = write_message(responder, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(read_message(initiator, *second));
}

// Each call made out of turn fails with State. The responder cannot write before it has read, the
// initiator cannot read before it has written, and an unfinished state cannot become a transport.
TEST(Handshake, RefusesStepsOutOfTurn) {
  const HostKeypair keys = generate_host_keypair();
  HandshakeState initiator = noise_initiator(keys.public_key);
  HandshakeState responder = noise_params(keys.private_key);
  // 64 bytes is a length a read would otherwise accept, so a State error shows the turn check runs
  // before the bytes are looked at.
  const std::vector<std::uint8_t> junk(64, 7);
  auto early_write = write_message(responder, {});
  ASSERT_FALSE(early_write);
  EXPECT_EQ(early_write.error().kind, NoiseErrorKind::State);
  auto early_read = read_message(initiator, junk);
  ASSERT_FALSE(early_read);
  EXPECT_EQ(early_read.error().kind, NoiseErrorKind::State);
  auto early_split = into_transport(std::move(initiator));
  ASSERT_FALSE(early_split);
  EXPECT_EQ(early_split.error().kind, NoiseErrorKind::State);
}

TEST(Handshake, ForgedMessageLeavesStateSoTheGenuineOneStillReads) {
  const HostKeypair keys = generate_host_keypair();
  HandshakeState initiator = noise_initiator(keys.public_key);
  HandshakeState responder = noise_params(keys.private_key);
  auto first = write_message(initiator, text("hello"));
  ASSERT_TRUE(first);
  // The "hello" message is 32 key bytes + 5 payload bytes + 16 tag bytes = 53. Offset 0 lies in
  // the ephemeral key, while 40 and the last byte both lie in the tag. Each flip must end in
  // Decrypt.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, first->size() - 1}) {
    SCOPED_TRACE(at);
    auto forged = *first;
    forged[at] ^= 0x01;
    auto read = read_message(responder, forged);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, NoiseErrorKind::Decrypt);
  }
  // The genuine message still reads after three failed ones, so a failed read leaves the
  // responder's state as it was.
  auto genuine = read_message(responder, *first);
  ASSERT_TRUE(genuine);
  EXPECT_EQ(*genuine, text("hello"));
}

// The initiator encrypts toward another public key. It cannot tell, so its write succeeds, but the
// responder derives a different key and the payload's tag fails with Decrypt.
TEST(Handshake, InitiatorWithAnotherHostKeyIsRefused) {
  const HostKeypair keys = generate_host_keypair();
  HandshakeState initiator = noise_initiator(generate_host_keypair().public_key);
  HandshakeState responder = noise_params(keys.private_key);
  auto first = write_message(initiator, text("hello"));
  ASSERT_TRUE(first);
  auto read = read_message(responder, *first);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, NoiseErrorKind::Decrypt);
}

// Each listed point, sent as the ephemeral key, must end in a Dh error with messages_done still
// zero.
TEST(Handshake, LowOrderEphemeralKeyIsAnErrorNotACrash) {
  const HostKeypair keys = generate_host_keypair();
  const char* low_order_points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : low_order_points) {
    SCOPED_TRACE(point);
    HandshakeState responder = noise_params(keys.private_key);
    auto message = *hex_decode(point);
    message.resize(48, 0);  // key, then an empty payload's tag
    auto read = read_message(responder, message);
    ASSERT_FALSE(read);
    // Getting Dh rather than Decrypt shows the key is refused before the tag is checked.
    EXPECT_EQ(read.error().kind, NoiseErrorKind::Dh);
    EXPECT_EQ(responder.messages_done, 0);
  }
}

TEST(Handshake, RefusesMessagesOfImpossibleSizes) {
  const HostKeypair keys = generate_host_keypair();
  HandshakeState responder = noise_params(keys.private_key);
  HandshakeState initiator = noise_initiator(keys.public_key);
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Reads of 0, 32 and 47 bytes are shorter than a key plus a tag, and 65536 is one past the
  // limit. Each fails with Input.
  const Case reads[] = {
      {"empty", 0}, {"key only", 32}, {"one short of a tag", 47}, {"too long", 65536}};
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    auto read = read_message(responder, std::vector<std::uint8_t>(c.size, 9));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, NoiseErrorKind::Input);
  }
  // A payload of 65535 - 48 + 1 = 65488 bytes would make a 65536-byte message. One byte less gives
  // exactly 65535.
  auto too_big = write_message(initiator, std::vector<std::uint8_t>(65535 - 48 + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, NoiseErrorKind::Input);
  auto largest = write_message(initiator, std::vector<std::uint8_t>(65535 - 48));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65535u);
  // The responder still reads the largest message after four refused reads, so size refusals do
  // not advance its state.
  EXPECT_TRUE(read_message(responder, *largest));
}

}  // namespace
}  // namespace velmora
