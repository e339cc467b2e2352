#pragma once
// RSA public keys and RS256 signature checks over OpenSSL; no other file of this library
// includes OpenSSL's key headers.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmora::google {

/// An RSA public key, immutable once made; share it freely between threads.
class RsaPublicKey {
 public:
  ~RsaPublicKey();
  RsaPublicKey(const RsaPublicKey&) = delete;
  RsaPublicKey& operator=(const RsaPublicKey&) = delete;

  /// The key from its big-endian modulus and public exponent; an error text when OpenSSL refuses
  /// them.
  static Result<std::shared_ptr<const RsaPublicKey>, std::string> from_components(
      std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent);

  /// True when `signature` is this key's RSASSA-PKCS1-v1_5 SHA-256 signature of `signed_text`.
  bool verify_rs256(std::string_view signed_text, std::span<const std::uint8_t> signature) const;

 private:
  struct Handle;
  explicit RsaPublicKey(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace velmora::google
