#pragma once
// Values derived from a connection's handshake hash: the join proof, with which a joiner shows
// it holds the session secret without sending it, and the four-character request code that both
// the host and the joiner see for a waiting join request.

#include <string>
#include <string_view>

#include "crypto/crypto.hpp"

namespace velmora {

/// Label mixed into the join proof (15 bytes; every build that interoperates uses the same).
inline constexpr std::string_view join_proof_label = "velmora-join-v1";
/// Label mixed into the request code (20 bytes).
inline constexpr std::string_view request_code_label = "velmora-request-code";
/// The 24 characters of a request code: upper-case letters without I and O.
inline constexpr std::string_view request_code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ";

/// The join proof: HMAC-SHA256 keyed by the session secret over the label and the hash.
Bytes32 auth_tag(const Bytes32& secret, ByteSpan handshake_hash);

/// True when `proof` equals auth_tag(secret, handshake_hash) in all 32 bytes (constant time).
bool check_auth_tag(const Bytes32& secret, ByteSpan handshake_hash, ByteSpan proof);

/// The request code: the first 4 bytes of SHA-256(label || hash), each mod 24 into the alphabet.
std::string request_code(ByteSpan handshake_hash);

}  // namespace velmora
