/*
 * Runs Noise's CipherState operations through the Aead held in the state. Without a key, they copy
 * the bytes unchanged. With a key, they seal or open using the current nonce, and advance it only
 * on success. Buffer sizes are checked before any work, so a wrong size fails with an input error
 * and leaves the nonce alone.
 */
#include "crypto/cipher_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace velmora {
namespace {

// Noise reserves the largest nonce; a side that reaches it must stop.
constexpr std::uint64_t spent_nonce = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void initialize_key(CipherState& cipher, const Bytes32& key) {
  cipher.key = key;
  cipher.nonce = 0;
}

std::size_t ciphertext_size(const CipherState& cipher, std::size_t plaintext_bytes) {
  // Without a key there is no tag: 100 plaintext bytes give 100 bytes, and once a key is set they
  // give 100 + aead_tag_bytes.
  return plaintext_bytes + (cipher.key ? aead_tag_bytes : 0);
}

Result<void, NoiseError> encrypt_with_ad(CipherState& cipher, ByteSpan ad,
                                         std::initializer_list<ByteSpan> plaintext,
                                         std::span<std::uint8_t> out) {
  std::size_t plain_bytes = 0;
  // The parts are written back to back, so their sizes add up to the plaintext size.
  for (ByteSpan part : plaintext) plain_bytes += part.size();
  if (out.size() != ciphertext_size(cipher, plain_bytes)) {
    return unexpected(
        NoiseError{NoiseErrorKind::Input,
                   "output buffer of " + std::to_string(out.size()) + " bytes has the wrong size"});
  }
  if (!cipher.key) {
    std::size_t at = 0;
    for (ByteSpan part : plaintext) {
      // Empty parts are skipped because memcpy from a null pointer is undefined even for zero
      // bytes.
      if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
      at += part.size();
    }
    return {};
  }
  // The check comes before sealing, so a spent nonce never encrypts anything and the state stays
  // as it was.
  if (cipher.nonce == spent_nonce) {
    return unexpected(NoiseError{NoiseErrorKind::State, "the sending nonce is used up"});
  }
  if (!cipher.aead.seal(*cipher.key, cipher.nonce, ad, plaintext, out.data())) {
    return unexpected(NoiseError{NoiseErrorKind::State, "encryption failed"});
  }
  // The nonce advances only after a successful seal, so a failure leaves the next message's nonce
  // unchanged.
  ++cipher.nonce;
  return {};
}

Result<void, NoiseError> decrypt_with_ad(CipherState& cipher, ByteSpan ad, ByteSpan ciphertext,
                                         std::span<std::uint8_t> out) {
  // The whole plaintext goes to `out` as the rest, with an empty head.
  return decrypt_with_ad(cipher, ad, ciphertext, {}, out);
}

Result<void, NoiseError> decrypt_with_ad(CipherState& cipher, ByteSpan ad, ByteSpan ciphertext,
                                         std::span<std::uint8_t> head,
                                         std::span<std::uint8_t> rest) {
  const std::size_t tag_bytes = cipher.key ? aead_tag_bytes : 0;
  if (ciphertext.size() < tag_bytes) {
    return unexpected(
        NoiseError{NoiseErrorKind::Decrypt, "ciphertext of " + std::to_string(ciphertext.size()) +
                                                " bytes is shorter than its 16-byte tag"});
  }
  // This check comes after the tag check so the subtraction can't wrap: with a key, a 10-byte
  // ciphertext has already failed above.
  if (head.size() + rest.size() != ciphertext.size() - tag_bytes) {
    return unexpected(NoiseError{NoiseErrorKind::Input, "output buffer has the wrong size"});
  }
  if (!cipher.key) {
    if (!head.empty()) std::memcpy(head.data(), ciphertext.data(), head.size());
    if (!rest.empty()) std::memcpy(rest.data(), ciphertext.data() + head.size(), rest.size());
    return {};
  }
  if (cipher.nonce == spent_nonce) {
    return unexpected(NoiseError{NoiseErrorKind::State, "the receiving nonce is used up"});
  }
  // A ciphertext that doesn't authenticate leaves the nonce where it was, so the next message is
  // tried with the same nonce.
  if (!cipher.aead.open(*cipher.key, cipher.nonce, ad, ciphertext, head, rest.data())) {
    return unexpected(NoiseError{NoiseErrorKind::Decrypt, "message doesn't authenticate"});
  }
  ++cipher.nonce;
  return {};
}

}  // namespace velmora
