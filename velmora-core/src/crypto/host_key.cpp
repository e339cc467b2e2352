#include "crypto/host_key.hpp"

#include <algorithm>

#include "base/rfc4648.hpp"

namespace velmora {

HostKeypair generate_host_keypair() {
  HostKeypair keys;
  keys.private_key = x25519_generate_private_key();
  keys.public_key = x25519_public_key(keys.private_key);
  return keys;
}

std::optional<HostKeypair> host_keypair_from_bytes(ByteSpan bytes) {
  if (bytes.size() != host_keypair_file_bytes) return std::nullopt;
  HostKeypair keys;
  std::copy(bytes.begin(), bytes.begin() + 32, keys.private_key.begin());
  std::copy(bytes.begin() + 32, bytes.end(), keys.public_key.begin());
  // A public half that doesn't match would make every handshake fail with no clear cause.
  if (x25519_public_key(keys.private_key) != keys.public_key) return std::nullopt;
  return keys;
}

std::array<std::uint8_t, host_keypair_file_bytes> host_keypair_to_bytes(const HostKeypair& keys) {
  std::array<std::uint8_t, host_keypair_file_bytes> bytes{};
  std::copy(keys.private_key.begin(), keys.private_key.end(), bytes.begin());
  std::copy(keys.public_key.begin(), keys.public_key.end(), bytes.begin() + 32);
  return bytes;
}

std::string host_key_fingerprint(const Bytes32& public_key) {
  const Bytes32 digest = sha256({public_key});
  // 7 bytes give 12 base32 characters; the first ten are shown.
  const std::string text = base32_encode(std::span(digest.data(), 7));
  return text.substr(0, 4) + "-" + text.substr(4, 4) + "-" + text.substr(8, 2);
}

}  // namespace velmora
