#pragma once
// The one operation through which the relay checks a joiner's Google ID token.

#include <functional>
#include <string>

#include "base/result.hpp"
#include "relay/room.hpp"

namespace velmora {

/// Checks an ID token: the verified account (e-mail lower-cased) or a printable reason.
using IdTokenVerifier =
    std::function<Result<GoogleIdentity, std::string>(const std::string& token)>;

}  // namespace velmora
