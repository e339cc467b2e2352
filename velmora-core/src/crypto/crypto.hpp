#pragma once
// The cryptographic primitives, each a thin wrapper over OpenSSL 3: X25519, ChaCha20-Poly1305,
// BLAKE2s-256, SHA-256, HMAC and the random generator; crypto.cpp names the few other users.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace velmora {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;

/// Bytes a ChaCha20-Poly1305 tag adds to a plaintext.
inline constexpr std::size_t aead_tag_bytes = 16;

/// Fills `out` from OpenSSL's generator, which the OS random source seeds; a failure is fatal.
void fill_random(std::span<std::uint8_t> out);

/// A new X25519 private key from the OS-seeded generator; a failure is fatal ("keypair").
Bytes32 x25519_generate_private_key();

/// The X25519 public key that belongs to a private key.
Bytes32 x25519_public_key(const Bytes32& private_key);

/// The X25519 shared secret, or nothing when the peer's key gives the all-zero result.
std::optional<Bytes32> x25519(const Bytes32& private_key, const Bytes32& peer_public_key);

/// BLAKE2s-256 over the concatenation of `parts`.
Bytes32 blake2s(std::initializer_list<ByteSpan> parts);

/// HMAC-BLAKE2s-256 with `key` over the concatenation of `parts`.
Bytes32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts);

/// SHA-256 over the concatenation of `parts`.
Bytes32 sha256(std::initializer_list<ByteSpan> parts);

/// HMAC-SHA256 with `key` over the concatenation of `parts`.
Bytes32 hmac_sha256(ByteSpan key, std::initializer_list<ByteSpan> parts);

/// True when both spans hold the same bytes; the time taken doesn't depend on where they differ.
bool constant_time_equal(ByteSpan a, ByteSpan b);

/// ChaCha20-Poly1305 with Noise's nonce layout (four zero bytes, then the 64-bit counter in
/// little-endian order), over one OpenSSL context that is reused for every message.
class Aead {
 public:
  Aead();
  ~Aead();
  /// A copy gets a context of its own; nothing but the context exists to copy.
  Aead(const Aead&);
  Aead& operator=(const Aead&);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

  /// Encrypts the concatenation of `plaintext` into `out`, which holds the plaintext's size
  /// plus `aead_tag_bytes`; returns false only when OpenSSL fails.
  bool seal(const Bytes32& key, std::uint64_t nonce, ByteSpan ad,
            std::initializer_list<ByteSpan> plaintext, std::uint8_t* out);

  /// Decrypts `ciphertext` (at least the tag long) into `head` (the first head.size() bytes of
  /// the plaintext) and `rest` (the remaining bytes); false when it doesn't authenticate, and
  /// then the output bytes are zeroed.
  bool open(const Bytes32& key, std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext,
            std::span<std::uint8_t> head, std::uint8_t* rest);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace velmora
