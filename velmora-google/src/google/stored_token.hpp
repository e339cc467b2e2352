#pragma once
// The refresh token's credential-store entry, used from coroutines. Each use runs on a thread of
// the caller's runtime (never on the caller's own thread or strand), under the account's store
// lock, and is cancelled after the store's time limit or when the runtime stops. Deciding what
// the entry should hold happens under the same lock as the write or delete, so a sign-out's
// delete can't be overtaken by the store of a token it has already forgotten.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/result.hpp"
#include "google/account.hpp"
#include "google/google_error.hpp"

namespace velmora::google {

/// Reads the stored refresh token once and holds it, unless a sign-in or sign-out changed the
/// held token meanwhile; does nothing once a read has answered. A store that fails or doesn't
/// answer leaves the account as it is (and a later call reads again).
boost::asio::awaitable<void> load_stored_refresh_token(std::shared_ptr<GoogleAccount> account);

/// Writes a sign-in's new `token` into the entry, then holds it; a keychain error (and nothing
/// held) when the store can't take it.
boost::asio::awaitable<Result<void, GoogleError>> store_and_hold_refresh_token(
    std::shared_ptr<GoogleAccount> account, std::string token);

/// Writes `token` (a rotated one) into the entry only while it still is the held token.
boost::asio::awaitable<Result<void, GoogleError>> store_while_held(
    std::shared_ptr<GoogleAccount> account, std::string token);

/// Deletes the entry unless a token is held again (a sign-in that ended meanwhile); every
/// failure is ignored.
boost::asio::awaitable<void> delete_unless_held(std::shared_ptr<GoogleAccount> account);

}  // namespace velmora::google
