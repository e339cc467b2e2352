#pragma once
// The host's Google side: the shared GoogleState (account, signing keys, the status text the
// window shows, the sign-in guard) and the sign-in, sign-out and key tasks started on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "google/account.hpp"
#include "google/config.hpp"
#include "google/id_token_verifier.hpp"
#include "google/key_cache.hpp"
#include "google/sign_in.hpp"

namespace velmora {

class HostState;

/// Built once at start-up when a Google configuration was loaded; lives as long as the host.
/// The account and the key cache guard themselves; the window's Google row (the status text
/// and the busy flag) is behind one lock that only the functions below take, for a read or a
/// write, never across a network wait.
class GoogleState {
 public:
  std::shared_ptr<google::GoogleAccount> account;
  std::shared_ptr<google::GoogleKeyCache> keys;  ///< also held by the relay's verifier
  google::SignInSettings sign_in_settings;       ///< the browser's time limit

 private:
  friend void set_google_status(GoogleState& google, std::string text);
  friend std::optional<std::string> google_status(GoogleState& google);
  friend bool google_busy(GoogleState& google);
  friend bool begin_sign_in(GoogleState& google);
  friend void end_sign_in(GoogleState& google);

  std::mutex row_mutex_;
  std::optional<std::string> status_;  // the last status text; none until the first action
  bool busy_ = false;                  // a sign-in started from the window runs
};

/// A Google state for `config`: the account (with the stored refresh token, if any), a key
/// cache for the configuration's client id with no keys yet, no status, not busy.
std::shared_ptr<GoogleState> google_state_new(google::GoogleConfig config);

/// The verifier the relay calls for each join with an ID token, over the state's key cache.
IdTokenVerifier host_token_verifier(const GoogleState& google);

/// Replaces the status text.
void set_google_status(GoogleState& google, std::string text);

/// A copy of the status text.
std::optional<std::string> google_status(GoogleState& google);

/// Whether a sign-in from the window runs.
bool google_busy(GoogleState& google);

/// Marks a window sign-in as running; false (and nothing changes) when one already runs.
bool begin_sign_in(GoogleState& google);

/// Marks the window sign-in as ended.
void end_sign_in(GoogleState& google);

/// Whether Google's signing keys have been loaded (ID tokens can be checked).
bool keys_ready(const GoogleState& google);

/// The window's "sign in": does nothing while a sign-in runs; else marks the state busy, shows
/// "Finish signing in in your browser…" and starts run_google_sign_in on `runtime`.
void start_sign_in(const std::shared_ptr<GoogleState>& google,
                   const boost::asio::any_io_executor& runtime);

/// The sign-in task: signs in with Drive access, reports the outcome as the status text and
/// clears the busy flag whatever happened.
boost::asio::awaitable<void> run_google_sign_in(std::shared_ptr<GoogleState> google);

/// The sign-out task: signs out here at once, then tells Google; reports as the status text.
boost::asio::awaitable<void> run_google_sign_out(std::shared_ptr<GoogleState> google);

/// Starts run_google_sign_out on `runtime` (no check, no status of its own).
void start_sign_out(const std::shared_ptr<GoogleState>& google,
                    const boost::asio::any_io_executor& runtime);

/// The e-mail shown as signed in: the current session's ID token's, or empty.
std::string signed_in_email(const GoogleState& google);

/// Keeps Google's signing keys loaded for as long as the host runs, writing its progress to the
/// activity log ("Couldn't load Google's keys ({}); retrying in 30s", "Google sign-in checks
/// ready").
boost::asio::awaitable<void> run_google_keys(std::shared_ptr<GoogleState> google,
                                             std::shared_ptr<HostState> host);

}  // namespace velmora
