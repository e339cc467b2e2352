/*
 * Wires GoogleState to the sign-in, sign-out and key tasks. The status text and busy flag are only
 * touched by short functions under row_mutex_, so coroutines spawned on the runtime can report
 * without holding the lock across a network wait. A window sign-in runs as begin_sign_in, then
 * run_google_sign_in, which calls end_sign_in when done; sign-out has no such guard.
 */
#include "host/google_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "google/refresh.hpp"
#include "host/host_state.hpp"

namespace velmora {

namespace net = boost::asio;

std::shared_ptr<GoogleState> google_state_new(google::GoogleConfig config) {
  auto state = std::make_shared<GoogleState>();
  // The key cache takes the client id before config is moved into the account; in the other order
  // it would read a moved-from config.
  state->keys = std::make_shared<google::GoogleKeyCache>(config.client_id);
  state->account = google::google_account_new(std::move(config));
  return state;
}

IdTokenVerifier host_token_verifier(const GoogleState& google) {
  return google::google_token_verifier(google.keys);
}

void set_google_status(GoogleState& google, std::string text) {
  std::lock_guard lock(google.row_mutex_);
  google.status_ = std::move(text);
}

std::optional<std::string> google_status(GoogleState& google) {
  std::lock_guard lock(google.row_mutex_);
  return google.status_;
}

bool google_busy(GoogleState& google) {
  std::lock_guard lock(google.row_mutex_);
  return google.busy_;
}

bool begin_sign_in(GoogleState& google) {
  std::lock_guard lock(google.row_mutex_);
  // std::exchange sets busy_ and returns the old value in one locked step, so of two racing clicks
  // only the first sees false and gets true back.
  return !std::exchange(google.busy_, true);
}

void end_sign_in(GoogleState& google) {
  std::lock_guard lock(google.row_mutex_);
  google.busy_ = false;
}

bool keys_ready(const GoogleState& google) {
  return google.keys->keys_loaded();
}

void start_sign_in(const std::shared_ptr<GoogleState>& google,
                   const net::any_io_executor& runtime) {
  if (!begin_sign_in(*google)) return;  // one sign-in at a time: a second click changes nothing
  set_google_status(*google, "Finish signing in in your browser\u2026");
  net::co_spawn(runtime, run_google_sign_in(google), net::detached);
}

net::awaitable<void> run_google_sign_in(std::shared_ptr<GoogleState> google) {
  auto signed_in = co_await google::sign_in(google->account, true, google->sign_in_settings);
  if (!signed_in) {
    set_google_status(*google, "Sign-in failed: " + google::describe(signed_in.error()));
  } else if (!google::has_drive_access(*google->account)) {
    set_google_status(*google,
                      "Signed in, but Drive access wasn't allowed, so invite emails are off.");
  } else {
    set_google_status(*google, "Signed in as " + signed_in_email(*google));
  }
  // Runs after the status is set on every branch, so once busy reads false the final status text
  // is already in place.
  end_sign_in(*google);
}

net::awaitable<void> run_google_sign_out(std::shared_ptr<GoogleState> google) {
  auto signed_out = co_await google::sign_out(google->account);
  if (signed_out) {
    set_google_status(*google, "Signed out");
  } else {
    set_google_status(*google, "Signed out here, but Google couldn't be told: " +
                                   google::describe(signed_out.error()));
  }
}

void start_sign_out(const std::shared_ptr<GoogleState>& google,
                    const net::any_io_executor& runtime) {
  net::co_spawn(runtime, run_google_sign_out(google), net::detached);
}

std::string signed_in_email(const GoogleState& google) {
  auto identity = google::signed_in_identity(*google.account);
  return identity ? identity->email : std::string();
}

net::awaitable<void> run_google_keys(std::shared_ptr<GoogleState> google,
                                     std::shared_ptr<HostState> host) {
  // The lambda holds its own shared_ptr to host, keeping the host state alive for as long as the
  // key loop can still log.
  auto log = [host](const std::string& line) { host_log(*host, line); };
  co_await google::run_google_keys(google->keys, google->account->config().endpoints.certs,
                                   std::move(log));
}

}  // namespace velmora
