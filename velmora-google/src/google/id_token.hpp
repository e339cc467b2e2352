#pragma once
// Checking a Google ID token locally against Google's signing keys.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "google/signing_keys.hpp"

namespace velmora::google {

/// What the system reads of a verified ID token.
struct Claims {
  std::optional<std::string> email;  ///< lower-cased
  bool email_verified = false;
  std::optional<std::string> name;  ///< control characters removed

  bool operator==(const Claims&) const = default;
};

/// Seconds a token may be past its expiry and still pass (clocks differ).
inline constexpr std::uint64_t id_token_leeway_seconds = 60;

/// The issuer names Google signs with.
inline constexpr std::string_view google_issuer = "accounts.google.com";
inline constexpr std::string_view google_issuer_https = "https://accounts.google.com";

/// Checks `token` at Unix time `now`, in this order, the first failure deciding the text:
/// three parts with a base64url JSON header ("not a Google token: {}"); algorithm RS256
/// ("unexpected token algorithm"); a key id ("token has no key id"); a key with that id, the
/// first in list order ("token signed with an unknown key (try again shortly)"); a usable key
/// (the key's problem); the signature, exp with 60 s of leeway, aud naming `audience`, iss being
/// Google's, and readable claims ("Google sign-in rejected: {}"); an e-mail ("the token has no
/// email (missing 'email' scope)"); a verified one ("that Google account's email isn't
/// verified"); no control characters in it ("the token's email holds control characters").
/// The e-mail comes back in full Unicode lower case.
Result<Claims, std::string> verify_id_token(std::string_view token, std::string_view audience,
                                            std::span<const SigningKey> keys, std::uint64_t now);

}  // namespace velmora::google
