/*
 * Handles an invite by e-mail in two stages. invite_by_email checks and normalises the typed text,
 * lets that account in without asking right away, and, when Google is configured, starts
 * email_invite detached on the host runtime. email_invite needs a stored pointer_id, an invite
 * link, a fresh access token and Drive access before asking Drive to share the address file with
 * the account, along with the invite message. Every outcome, including a missing precondition,
 * ends as the Google status text.
 */
#include "host/email_invite.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/utf8.hpp"
#include "google/drive.hpp"
#include "google/refresh.hpp"
#include "google/unicode_text.hpp"
#include "host/google_state.hpp"
#include "host/host_state.hpp"
#include "relay/policy.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

// Scans by code point rather than by byte, so multi-byte Unicode spaces are caught; a sequence
// next_code_point can't decode also counts as a space.
bool has_space_inside(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c || is_unicode_space(*c)) return true;
  }
  return false;
}

// The link the e-mail carries: the web form when the configuration names a join page.
std::optional<std::string> link_to_send(HostState& host, const GoogleState& google) {
  if (auto web = web_invite_link(host, google.account->config().join_page)) return web;
  return invite_link(host);
}

}  // namespace

std::optional<std::string> normalise_invite_email(std::string_view typed) {
  if (!is_valid_utf8(typed)) return std::nullopt;
  std::string email = google::unicode_lowercase(trim_unicode_space(typed));
  if (email.find('@') == std::string::npos) return std::nullopt;
  if (has_space_inside(email) || google::has_control_characters(email)) return std::nullopt;
  return email;
}

std::string invite_email_message(std::string_view session_name, std::string_view link) {
  return "You're invited to the Godot session \"" + std::string(session_name) +
         "\". With the Velmora plugin installed, open this link: " + std::string(link);
}

void invite_by_email(const std::shared_ptr<GoogleState>& google,
                     const std::shared_ptr<HostState>& host, std::string_view typed) {
  auto email = normalise_invite_email(typed);
  if (!email) {
    if (google) set_google_status(*google, "That doesn't look like an email address.");
    return;
  }
  // The account is let in before any e-mail is tried, so a later Drive failure still leaves it
  // allowed.
  allow_account(*host->relay, *email);  // the settings file is saved with the change
  host_log(*host, *email + " can now join without asking");
  if (google) net::co_spawn(host->runtime, email_invite(host, google, *email), net::detached);
}

net::awaitable<void> email_invite(std::shared_ptr<HostState> host,
                                  std::shared_ptr<GoogleState> google, std::string email) {
  auto pointer_id = host->settings().pointer_id;
  auto link = link_to_send(*host, *google);
  // Without a pointer_id there is no file to share, so the person is only told the link can be
  // sent by hand.
  if (!pointer_id || !link) {
    set_google_status(*google, email +
                                   " is allowed in. Sign in with Google (Drive) to email them, "
                                   "or send the link yourself.");
    co_return;
  }
  auto token = co_await google::refresh_access_token(google->account, false);
  if (!token || !google::has_drive_access(*google->account)) {
    set_google_status(*google,
                      email + " is allowed in. Sign in with Google to email them the link.");
    co_return;
  }
  auto shared = co_await google::drive_share_with_user(
      google->account->config().endpoints, *pointer_id, *token, email,
      invite_email_message(host->session_name, *link));
  if (shared) {
    set_google_status(*google, "Invite emailed to " + email);
  } else {
    set_google_status(*google, email + " is allowed in, but the email failed: " +
                                   google::describe(shared.error()));
  }
}

}  // namespace velmora
