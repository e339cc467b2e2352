/*
 * Derives the join proof and the request code from a connection's handshake hash, each under its
 * own label, so the same hash gives unrelated values. check_auth_tag recomputes the proof and
 * compares it in constant time.
 */
#include "crypto/join_proof.hpp"

namespace velmora {
namespace {

ByteSpan ascii(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

static_assert(join_proof_label.size() == 15);
static_assert(request_code_label.size() == 20);
static_assert(request_code_alphabet.size() == 24);

}  // namespace

Bytes32 auth_tag(const Bytes32& secret, ByteSpan handshake_hash) {
  return hmac_sha256(secret, {ascii(join_proof_label), handshake_hash});
}

bool check_auth_tag(const Bytes32& secret, ByteSpan handshake_hash, ByteSpan proof) {
  return constant_time_equal(auth_tag(secret, handshake_hash), proof);
}

std::string request_code(ByteSpan handshake_hash) {
  const Bytes32 digest = sha256({ascii(request_code_label), handshake_hash});
  std::string code;
  // For example, a digest byte of 30 gives 30 % 24 = 6, which is the letter G.
  for (int i = 0; i < 4; ++i)
    code += request_code_alphabet[digest[i] % request_code_alphabet.size()];
  return code;
}

}  // namespace velmora
