/*
 * Implements Noise's SymmetricState operations. initialize_symmetric seeds h and ck from the
 * protocol name, and mix_hash folds data into h. mix_key runs the two-output HKDF on ck, keeping
 * the first output as the new ck and keying the cipher with the second. encrypt_and_hash and
 * decrypt_and_hash use h as associated data and then mix the ciphertext into h, so both sides must
 * handle the same fields in the same order. split derives both transport ciphers from the final
 * ck.
 */
#include "crypto/symmetric_state.hpp"

#include <cstring>
#include <string>

namespace velmora {
namespace {

struct HkdfOutput {
  Bytes32 first;
  Bytes32 second;
};

// Noise's HKDF with two outputs, over HMAC-BLAKE2s.
HkdfOutput hkdf2(const Bytes32& chaining_key, ByteSpan input_key_material) {
  const Bytes32 temp_key = hmac_blake2s(chaining_key, {input_key_material});
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  HkdfOutput out;
  out.first = hmac_blake2s(temp_key, {ByteSpan(&one, 1)});
  // The second output chains on the first, so the two must be computed in this order.
  out.second = hmac_blake2s(temp_key, {out.first, ByteSpan(&two, 1)});
  return out;
}

}  // namespace

SymmetricState initialize_symmetric(std::string_view protocol_name) {
  SymmetricState state;
  const ByteSpan name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()),
                      protocol_name.size());
  // A name of up to 32 bytes is copied into the zero-initialized h and the rest stays zero; a
  // 33-byte name is hashed instead.
  if (name.size() <= state.handshake_hash.size()) {
    std::memcpy(state.handshake_hash.data(), name.data(), name.size());
  } else {
    state.handshake_hash = blake2s({name});
  }
  state.chaining_key = state.handshake_hash;
  return state;
}

void mix_key(SymmetricState& state, ByteSpan input_key_material) {
  const HkdfOutput out = hkdf2(state.chaining_key, input_key_material);
  state.chaining_key = out.first;
  initialize_key(state.cipher, out.second);
}

void mix_hash(SymmetricState& state, ByteSpan data) {
  state.handshake_hash = blake2s({state.handshake_hash, data});
}

Result<void, NoiseError> encrypt_and_hash(SymmetricState& state, ByteSpan plaintext,
                                          std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  // On failure `out` is cut back to `start`, so bytes the caller appended earlier survive and h is
  // not mixed.
  out.resize(start + ciphertext_size(state.cipher, plaintext.size()));
  std::span<std::uint8_t> ciphertext(out.data() + start, out.size() - start);
  auto sealed = encrypt_with_ad(state.cipher, state.handshake_hash, {plaintext}, ciphertext);
  if (!sealed) {
    out.resize(start);
    return sealed;
  }
  // The ciphertext, not the plaintext, goes into h, because the peer mixes the same bytes it
  // receives.
  mix_hash(state, ciphertext);
  return {};
}

Result<void, NoiseError> decrypt_and_hash(SymmetricState& state, ByteSpan ciphertext,
                                          std::vector<std::uint8_t>& out) {
  // The length is checked before the subtraction below so that it can't wrap. Without a key, a
  // field of any length passes through unchanged, and plain_bytes equals its size.
  if (state.cipher.key && ciphertext.size() < aead_tag_bytes) {
    return unexpected(NoiseError{NoiseErrorKind::Input,
                                 "encrypted field of " + std::to_string(ciphertext.size()) +
                                     " bytes is shorter than its 16-byte tag"});
  }
  const std::size_t start = out.size();
  const std::size_t plain_bytes = ciphertext.size() - (state.cipher.key ? aead_tag_bytes : 0);
  out.resize(start + plain_bytes);
  auto opened = decrypt_with_ad(state.cipher, state.handshake_hash, ciphertext,
                                std::span<std::uint8_t>(out.data() + start, plain_bytes));
  if (!opened) {
    out.resize(start);
    return opened;
  }
  mix_hash(state, ciphertext);
  return {};
}

std::pair<CipherState, CipherState> split(const SymmetricState& state) {
  // Split feeds HKDF empty key material; only ck matters here.
  const HkdfOutput out = hkdf2(state.chaining_key, {});
  std::pair<CipherState, CipherState> ciphers;
  initialize_key(ciphers.first, out.first);
  initialize_key(ciphers.second, out.second);
  return ciphers;
}

}  // namespace velmora
