#pragma once
// Noise's CipherState: an optional key k and a 64-bit nonce n, for ChaCha20-Poly1305.

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "crypto/crypto.hpp"
#include "crypto/noise_error.hpp"

namespace velmora {

struct CipherState {
  std::optional<Bytes32> key;  // empty until the handshake has mixed in a key
  std::uint64_t nonce = 0;     // the next message's nonce; 2^64-1 is reserved and never used
  Aead aead;                   // the reused OpenSSL context
};

/// Sets the key and restarts the nonce at 0.
void initialize_key(CipherState& cipher, const Bytes32& key);

/// Bytes that encrypting `plaintext_bytes` produces: plus the tag once a key is set.
std::size_t ciphertext_size(const CipherState& cipher, std::size_t plaintext_bytes);

/// Encrypts the concatenation of `plaintext` into `out` (exactly ciphertext_size bytes) and
/// advances the nonce; without a key it copies. Fails, changing nothing, when the nonce is spent.
Result<void, NoiseError> encrypt_with_ad(CipherState& cipher, ByteSpan ad,
                                         std::initializer_list<ByteSpan> plaintext,
                                         std::span<std::uint8_t> out);

/// Decrypts `ciphertext` into `out` (its size less the tag once a key is set) and advances the
/// nonce; a ciphertext that doesn't authenticate is a decrypt error and leaves the nonce as it was.
Result<void, NoiseError> decrypt_with_ad(CipherState& cipher, ByteSpan ad, ByteSpan ciphertext,
                                         std::span<std::uint8_t> out);

/// decrypt_with_ad writing the plaintext's first head.size() bytes to `head` and the remaining
/// bytes to `rest`, so a caller can take a leading byte apart without moving the rest.
Result<void, NoiseError> decrypt_with_ad(CipherState& cipher, ByteSpan ad, ByteSpan ciphertext,
                                         std::span<std::uint8_t> head,
                                         std::span<std::uint8_t> rest);

}  // namespace velmora
