// Reproduces a published Noise_NK_25519_ChaChaPoly_BLAKE2s vector byte for byte: both handshake
// messages, the handshake hash and every transport message in both directions.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/rfc4648.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/secrets.hpp"

namespace velmora {
namespace {

// Throws on bad hex, so a damaged vector file stops the test with an exception instead of
// comparing garbage.
std::vector<std::uint8_t> from_hex(const nlohmann::json& value) {
  auto bytes = hex_decode(value.get<std::string>());
  if (!bytes) throw std::runtime_error("bad hex in vector file");
  return *bytes;
}

// Keys in the vector must decode to exactly 32 bytes.
Bytes32 key_from_hex(const nlohmann::json& value) {
  const auto bytes = from_hex(value);
  if (bytes.size() != 32) throw std::runtime_error("key isn't 32 bytes");
  Bytes32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Reads the JSON file under VELMORA_TESTDATA_DIR and returns the first entry of its "vectors"
// array. A missing file throws.
nlohmann::json load_vector() {
  std::ifstream in(std::string(VELMORA_TESTDATA_DIR) + "/noise/nk-blake2s-vector.json");
  if (!in) throw std::runtime_error("vector file missing");
  const auto doc = nlohmann::json::parse(in);
  return doc.at("vectors").at(0);
}

TEST(NoiseVector, ReproducesPublishedNkBlake2sVector) {
  const auto vector = load_vector();
  // The vector must be for the same protocol name the code hashes in; otherwise no byte could
  // match.
  ASSERT_EQ(vector.at("protocol_name"), std::string(noise_protocol_name));
  const auto init_prologue = from_hex(vector.at("init_prologue"));
  const auto resp_prologue = from_hex(vector.at("resp_prologue"));
  // The initiator gets the responder's static public key as its remote key, and the responder its
  // own static key. Each side uses the prologue the vector gives it.
  HandshakeState initiator =
      make_nk_handshake(NoiseRole::Initiator, noise_protocol_name, init_prologue,
                        key_from_hex(vector.at("init_remote_static")));
  HandshakeState responder =
      make_nk_handshake(NoiseRole::Responder, noise_protocol_name, resp_prologue,
                        key_from_hex(vector.at("resp_static")));
  const auto& messages = vector.at("messages");
  ASSERT_GE(messages.size(), 2u);

  // Handshake: the initiator writes the first message, the responder the second.
  const auto first = write_message_with_ephemeral(initiator, from_hex(messages[0].at("payload")),
                                                  key_from_hex(vector.at("init_ephemeral")));
  // write_message_with_ephemeral uses the vector's fixed ephemeral key instead of a random one,
  // which makes the output deterministic enough to compare byte for byte.
  ASSERT_TRUE(first);
  // Comparing hex strings makes a mismatch print as readable text.
  EXPECT_EQ(to_hex(*first), messages[0].at("ciphertext").get<std::string>());
  const auto first_payload = read_message(responder, *first);
  ASSERT_TRUE(first_payload) << describe(first_payload.error());
  EXPECT_EQ(to_hex(*first_payload), messages[0].at("payload").get<std::string>());

  const auto second = write_message_with_ephemeral(responder, from_hex(messages[1].at("payload")),
                                                   key_from_hex(vector.at("resp_ephemeral")));
  ASSERT_TRUE(second);
  EXPECT_EQ(to_hex(*second), messages[1].at("ciphertext").get<std::string>());
  const auto second_payload = read_message(initiator, *second);
  ASSERT_TRUE(second_payload) << describe(second_payload.error());
  EXPECT_EQ(to_hex(*second_payload), messages[1].at("payload").get<std::string>());

  auto initiator_transport = into_transport(std::move(initiator));
  auto responder_transport = into_transport(std::move(responder));
  ASSERT_TRUE(initiator_transport);
  ASSERT_TRUE(responder_transport);
  // Both ends must end with the vector's handshake hash.
  const std::string hash = vector.at("handshake_hash");
  EXPECT_EQ(to_hex(initiator_transport->handshake_hash), hash);
  EXPECT_EQ(to_hex(responder_transport->handshake_hash), hash);

  // Transport messages alternate, starting with the initiator.
  for (std::size_t i = 2; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // Even indexes come from the initiator, odd ones from the responder: message 2 goes initiator
    // to responder, message 3 comes back.
    const bool from_initiator = i % 2 == 0;
    NoiseTransport& sender = from_initiator ? *initiator_transport : *responder_transport;
    NoiseTransport& receiver = from_initiator ? *responder_transport : *initiator_transport;
    const auto payload = from_hex(messages[i].at("payload"));
    std::vector<std::uint8_t> ciphertext(payload.size() + aead_tag_bytes);
    // Each seal advances the sender's nonce. The loop must therefore follow the vector's order, or
    // later ciphertexts would not match.
    ASSERT_TRUE(encrypt_with_ad(sender.send, {}, {payload}, ciphertext));
    EXPECT_EQ(to_hex(ciphertext), messages[i].at("ciphertext").get<std::string>());
    std::vector<std::uint8_t> opened(payload.size());
    ASSERT_TRUE(decrypt_with_ad(receiver.receive, {}, ciphertext, opened));
    EXPECT_EQ(opened, payload);
  }
}

}  // namespace
}  // namespace velmora
