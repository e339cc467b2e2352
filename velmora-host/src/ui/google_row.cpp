/*
 * Turns the host's optional Google state into the window's Google block and hands the window's
 * sign-in, sign-out and e-mail invite requests on to it. The view, join page, sign-in and sign-out
 * first check that a Google part exists and do nothing without one. The invite passes the Google
 * part on without that check.
 */
#include "ui/google_row.hpp"

#include "host/email_invite.hpp"
#include "host/google_state.hpp"

namespace velmora::ui {

std::optional<GoogleView> google_view(const HostApp& app) {
  HostState& state = *app.state;
  if (!state.google) return std::nullopt;
  GoogleState& google = *state.google;
  GoogleView view;
  view.signed_in = google::is_signed_in(*google.account);
  // The line is filled only while signed in and stays empty otherwise.
  if (view.signed_in) view.signed_in_line = "Signed in as " + signed_in_email(google);
  view.busy = google_busy(google);
  view.status = google_status(google);
  view.require_google = state.settings().require_google_online;
  view.invite_email = app.invite_email;
  return view;
}

std::optional<std::string> web_join_page(const HostState& state) {
  if (!state.google) return std::nullopt;
  return state.google->account->config().join_page;
}

void start_google_sign_in(HostApp& app) {
  if (app.state->google) start_sign_in(app.state->google, app.state->runtime);
}

void start_google_sign_out(HostApp& app) {
  if (app.state->google) start_sign_out(app.state->google, app.state->runtime);
}

void start_email_invite(HostApp& app, const std::string& email) {
  invite_by_email(app.state->google, app.state, email);
}

}  // namespace velmora::ui
