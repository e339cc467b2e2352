#pragma once
// The one operation through which the relay checks a joiner's Google ID token, in plain types:
// the relay takes any such check, and the host gives it velmora-google's.

#include <functional>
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

}  // namespace velmora
