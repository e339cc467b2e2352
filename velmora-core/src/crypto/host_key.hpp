#pragma once
// The host's long-lived Noise static key pair and the short fingerprint people see for it.

#include <optional>
#include <string>

#include "crypto/crypto.hpp"

namespace velmora {

/// Bytes of the key pair's file form: the private key, then the public key.
inline constexpr std::size_t host_keypair_file_bytes = 64;

struct HostKeypair {
  Bytes32 private_key{};  // X25519
  Bytes32 public_key{};   // X25519, derived from private_key
};

/// A new key pair from the OS-seeded generator; a generator failure is fatal ("keypair").
HostKeypair generate_host_keypair();

/// The key pair in its 64-byte file form, or nothing when `bytes` isn't 64 bytes long or the
/// public half doesn't belong to the private half.
std::optional<HostKeypair> host_keypair_from_bytes(ByteSpan bytes);

/// The 64-byte file form: private key, then public key.
std::array<std::uint8_t, host_keypair_file_bytes> host_keypair_to_bytes(const HostKeypair& keys);

/// The fingerprint of a host public key: base32 of the first 7 bytes of its SHA-256, cut to
/// ten characters and grouped "XXXX-XXXX-XX".
std::string host_key_fingerprint(const Bytes32& public_key);

}  // namespace velmora
