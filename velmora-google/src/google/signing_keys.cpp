/*
 * Reads a JSON key set into SigningKey entries. parse_jwk_set checks the outer shape and each
 * entry's "kty" and "kid" strictly, so any JSON error there fails the whole set. It then hands
 * each record to rsa_from_jwk, whose refusal becomes that entry's `unusable` reason rather than an
 * error. has_usable_key then tells whether any entry has both an id and a key.
 */
#include "google/signing_keys.hpp"

#include "base/rfc4648.hpp"

namespace velmora::google {
namespace {

// Labels each refusal by key id so a caller can tell which entry was turned away, e.g. "signing
// key abc isn't an RSA key".
std::string key_name(const std::optional<std::string>& kid) {
  return kid ? "signing key " + *kid : std::string("signing key without an id");
}

// Makes the verification key of an RSA JWK, or gives why it can't be made.
Result<std::shared_ptr<const RsaPublicKey>, std::string> rsa_from_jwk(
    const JsonRecord& jwk, const std::optional<std::string>& kid) {
  auto kty = jwk.required_string("kty");
  auto alg = jwk.optional_string("alg");
  auto n = jwk.optional_string("n");
  auto e = jwk.optional_string("e");
  if (!kty || *kty != "RSA") return unexpected(key_name(kid) + " isn't an RSA key");
  // `alg` is a field-read result: a read error refuses the key, an absent value is allowed, and a
  // present one must be exactly RS256.
  if (!alg || (*alg && **alg != "RS256")) return unexpected(key_name(kid) + " isn't for RS256");
  if (!n || !*n || !e || !*e) return unexpected(key_name(kid) + " lacks its modulus or exponent");
  auto modulus = base64url_decode(**n);
  auto exponent = base64url_decode(**e);
  if (!modulus || !exponent) {
    return unexpected(key_name(kid) + " has a modulus or exponent that isn't base64url");
  }
  auto key = RsaPublicKey::from_components(*modulus, *exponent);
  if (!key) return unexpected(key_name(kid) + ": " + key.error());
  return key;
}

}  // namespace

Result<std::vector<SigningKey>, JsonError> parse_jwk_set(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return unexpected(std::move(document.error()));
  auto set = JsonRecord::open(*document, "struct JwkSet");
  if (!set) return unexpected(std::move(set.error()));
  auto list = set->find("keys");
  if (!list) return unexpected(std::move(list.error()));
  // find succeeded but found nothing: the field is absent, and the error points at the record's
  // end.
  if (!*list) return unexpected(JsonError{"missing field `keys`", set->end()});
  if ((*list)->kind != JsonKind::Array) {
    return unexpected(
        JsonError{"invalid type for field `keys`: " + std::string(json_kind_name((*list)->kind)) +
                      ", expected a list of keys",
                  (*list)->where});
  }
  std::vector<SigningKey> keys;
  for (const JsonValue& item : (*list)->items) {
    auto jwk = JsonRecord::open(item, "struct Jwk");
    if (!jwk) return unexpected(std::move(jwk.error()));
    auto kty = jwk->required_string("kty");
    if (!kty) return unexpected(std::move(kty.error()));
    auto kid = jwk->optional_string("kid");
    if (!kid) return unexpected(std::move(kid.error()));
    // kty is read above only so that a JWK without it fails the whole set; whether it is RSA is
    // judged again in rsa_from_jwk, which turns a wrong kind into an unusable entry.
    SigningKey key{*kid, nullptr, {}};
    auto made = rsa_from_jwk(*jwk, key.kid);
    if (made) {
      key.key = std::move(*made);
    } else {
      key.unusable = std::move(made.error());
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

bool has_usable_key(std::span<const SigningKey> keys) {
  for (const auto& key : keys) {
    if (key.kid && key.key) return true;
  }
  return false;
}

}  // namespace velmora::google
