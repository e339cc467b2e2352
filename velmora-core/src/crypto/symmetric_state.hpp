#pragma once
// Noise's SymmetricState: the chaining key ck, the handshake hash h and a CipherState, with
// HKDF over HMAC-BLAKE2s.

#include <string_view>
#include <utility>
#include <vector>

#include "crypto/cipher_state.hpp"

namespace velmora {

struct SymmetricState {
  CipherState cipher;
  Bytes32 chaining_key{};    // ck
  Bytes32 handshake_hash{};  // h
};

/// InitializeSymmetric: h from the protocol name (padded or hashed to 32 bytes), ck = h, no key.
SymmetricState initialize_symmetric(std::string_view protocol_name);

/// MixKey: ck, k = HKDF(ck, input); the cipher's nonce restarts at 0.
void mix_key(SymmetricState& state, ByteSpan input_key_material);

/// MixHash: h = BLAKE2s(h || data).
void mix_hash(SymmetricState& state, ByteSpan data);

/// EncryptAndHash: appends the encryption of `plaintext` (ad = h) to `out`, then mixes it into h.
Result<void, NoiseError> encrypt_and_hash(SymmetricState& state, ByteSpan plaintext,
                                          std::vector<std::uint8_t>& out);

/// DecryptAndHash: appends the decryption of `ciphertext` (ad = h) to `out`, then mixes the
/// ciphertext into h; on failure `out` and the state are as they were.
Result<void, NoiseError> decrypt_and_hash(SymmetricState& state, ByteSpan ciphertext,
                                          std::vector<std::uint8_t>& out);

/// Split: the two transport cipher states, initiator-to-responder first.
std::pair<CipherState, CipherState> split(const SymmetricState& state);

}  // namespace velmora
