#pragma once
// The tokens of a sign-in session and the reading of the token endpoint's replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "google/google_error.hpp"
#include "http/http_client.hpp"

namespace velmora::google {

/// The tokens of one successful token-endpoint reply.
struct GoogleSession {
  std::string access_token;
  std::uint64_t expires_at = 0;  ///< Unix seconds: the reply's time plus its expires_in
  /// The reply's refresh token, or for a refresh without one the token that was used.
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;  ///< a JWT
  std::string scope;                    ///< granted scopes, space-separated; may be empty

  bool operator==(const GoogleSession&) const = default;
};

/// Turns a token-endpoint reply into a session. A 2xx reply must be a token response
/// (access_token, expires_in as a whole number of seconds; refresh_token, id_token and scope
/// optional), else "Google said: {reader's complaint}". Any other status gives "Google said:
/// {error} {error_description}" from an OAuth error body, or the body itself as text.
/// `fallback_refresh_token` fills a reply without a refresh token; `now` is the reply's time.
Result<GoogleSession, GoogleError> read_token_reply(
    const HttpResponse& response, const std::optional<std::string>& fallback_refresh_token,
    std::uint64_t now);

/// What an ID token says about its holder, read without any verification.
struct IdTokenPeek {
  std::string email;
  std::uint64_t exp = 0;
};

/// Reads "email" (a string without control characters) and "exp" (a whole number of seconds)
/// from the payload of `token`, the part after the first '.' up to the next one or the end;
/// none when there is no '.', the payload isn't base64url JSON, or either claim is missing.
std::optional<IdTokenPeek> peek_id_token(std::string_view token);

/// Seconds since 1970-01-01 UTC by the system clock; 0 when the clock is earlier.
std::uint64_t unix_now();

}  // namespace velmora::google
