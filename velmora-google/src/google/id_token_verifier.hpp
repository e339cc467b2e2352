#pragma once
// The one operation through which the relay checks a joiner's Google ID token.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velmora {

/// What the relay keeps of a checked Google ID token.
struct GoogleIdentity {
  std::string email;                ///< lower-cased; the key of allow, banned and roles
  std::optional<std::string> name;  ///< the account's display name, when the token has one

  bool operator==(const GoogleIdentity&) const = default;
};

/// Checks an ID token: the verified account (e-mail lower-cased) or a printable reason.
using IdTokenVerifier =
    std::function<Result<GoogleIdentity, std::string>(const std::string& token)>;

namespace google {

class GoogleKeyCache;

/// A verifier over `cache`: a token passes when GoogleKeyCache::verify accepts it (which also
/// demands a verified e-mail); the identity carries its e-mail and name.
IdTokenVerifier google_token_verifier(std::shared_ptr<const GoogleKeyCache> cache);

}  // namespace google
}  // namespace velmora
