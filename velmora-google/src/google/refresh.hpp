#pragma once
// Access tokens on demand, and signing out.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "google/account.hpp"
#include "google/google_error.hpp"

namespace velmora::google {

/// A token must have more than this many seconds left to be used again.
inline constexpr std::uint64_t token_margin_seconds = 120;

/// True when `session` may be used again at `now`: its access token has more than the margin
/// left and, when a fresh ID token is needed, so has its ID token's exp claim.
bool session_is_fresh(const GoogleSession& session, bool fresh_id_token, std::uint64_t now);

/// An access token: the current session's while it is fresh, else a new session from the
/// token endpoint for the stored refresh token. NotSignedIn without a refresh token, or when
/// Google refuses it ("invalid_grant"), which also forgets it in memory and in the credential
/// store. A refresh token the reply rotates replaces the held and stored one. Network and other
/// Google errors change nothing. A sign-out or a newer sign-in while the request was out wins:
/// the new session is dropped and the answer is NotSignedIn.
boost::asio::awaitable<Result<std::string, GoogleError>> refresh_access_token(
    std::shared_ptr<GoogleAccount> account, bool fresh_id_token);

/// Forgets the refresh token and the session at once, deletes the stored token (ignoring
/// failures), then asks Google to revoke the token when one was held: a request that fails is a
/// network error, any reply counts as done.
boost::asio::awaitable<Result<void, GoogleError>> sign_out(std::shared_ptr<GoogleAccount> account);

}  // namespace velmora::google
