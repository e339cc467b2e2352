#pragma once
// Google from the editor: the background tasks that sign in, sign out and refresh at start,
// each ending with a note for the person and a "google" event, and the fresh ID token a join
// carries.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "google/account.hpp"
#include "net/shared_state.hpp"

namespace velmora {

using GoogleRef = std::shared_ptr<google::GoogleAccount>;

/// The note while an interactive sign-in waits for the browser.
inline constexpr const char* google_waiting_note = "Finish signing in in your browser...";

/// Runs the browser sign-in (without Drive), then clears `google_busy` and notes the result.
boost::asio::awaitable<void> google_sign_in_task(GoogleRef account, SharedRef shared);
/// Signs out (always locally; Google is asked to revoke) and notes the result.
boost::asio::awaitable<void> google_sign_out_task(GoogleRef account, SharedRef shared);
/// Reads the stored sign-in (on a thread of the runtime, within the store's limit) and, when
/// there is one, tells of it with a "google" event and refreshes it.
boost::asio::awaitable<void> google_start_task(GoogleRef account, SharedRef shared);
/// Refreshes a stored sign-in once at start; a failure is noted unless the person signed in or
/// out meanwhile.
boost::asio::awaitable<void> google_refresh_task(GoogleRef account, SharedRef shared);

/// A fresh ID token for a join, within `limit`: the refresh's error text, or "Google didn't
/// answer" when the limit passed.
boost::asio::awaitable<Result<std::string, std::string>> fresh_id_token(
    GoogleRef account, std::chrono::steady_clock::duration limit);

}  // namespace velmora
