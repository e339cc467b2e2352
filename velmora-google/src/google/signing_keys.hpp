#pragma once
// Google's published signing keys: a JSON Web Key Set of RS256 keys.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "google/json_reader.hpp"
#include "google/rsa_key.hpp"

namespace velmora::google {

/// One key of the set: its key id and, when it can check RS256 signatures, the key itself;
/// otherwise the reason it can't.
struct SigningKey {
  std::optional<std::string> kid;
  std::shared_ptr<const RsaPublicKey> key;
  std::string unusable;  ///< why `key` is empty
};

/// Reads a key set ({"keys": [JWK, ...]}). Each JWK needs "kty"; an RSA key with "n" and "e"
/// (base64url) and no "alg" other than "RS256" becomes usable, any other key is kept with the
/// reason it can't be used, so lookups by key id still find it.
Result<std::vector<SigningKey>, JsonError> parse_jwk_set(std::string_view text);

/// True when at least one key has a key id and can check signatures.
bool has_usable_key(std::span<const SigningKey> keys);

}  // namespace velmora::google
