/*
 * Runs the browser sign-in: it builds a PKCE pair and a random state, listens on a loopback port,
 * opens the authorization address, waits for the redirect under a time limit, trades the code at
 * the token endpoint, and keeps the tokens. The redirect_uri in the address and the one posted
 * with the code are the same string, built from the bound port. The state made here is the one the
 * loopback page compares, and only the PKCE challenge goes into the address while the verifier
 * stays in memory. The wait and its timer run on a strand of their own, because the race between
 * them needs one.
 */
#include "google/sign_in.hpp"
#include "async/coro.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "base/rfc4648.hpp"
#include "crypto/crypto.hpp"
#include "google/oauth_http.hpp"
#include "google/oauth_text.hpp"
#include "google/own_strand.hpp"
#include "google/stored_token.hpp"
#include "google/token_reply.hpp"
#include "platform/browser.hpp"

namespace velmora::google {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string random_state() {
  auto bytes = oauth_random_bytes();
  // The first 16 of the 32 random bytes give a 32-character hex state.
  return hex_encode(std::span(bytes).first(16));
}

// Binds 127.0.0.1 on a port the system picks and gives the port.
Result<std::uint16_t, GoogleError> open_listener(tcp::acceptor& listener) {
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  // Each step runs only if the one before succeeded, so a single check below covers all four. Port
  // 0 lets the system choose.
  if (!ec) listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  // local_endpoint reports the port actually chosen.
  if (!ec) bound = listener.local_endpoint(ec);
  if (ec) return unexpected(os_error(ec));
  return bound.port();
}

std::string answer_limit_text(std::chrono::seconds limit) {
  // 300 s gives "5 minutes", 60 s gives "1 minute", and 90 s gives "90 seconds".
  if (limit.count() % 60 == 0) {
    auto minutes = limit.count() / 60;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

// Waits for the redirect under the answer limit; the listener is closed however it ends. Runs on
// a strand of its own (the race against the limit needs one).
asio::awaitable<Result<std::string, GoogleError>> wait_for_code(tcp::acceptor& listener,
                                                                std::string state,
                                                                const SignInSettings& settings) {
  asio::steady_timer limit(co_await asio::this_coro::executor, settings.answer_time_limit);
  // The limit firing cancels the redirect wait; a decided redirect cancels the timer.
  auto first = co_await (receive_oauth_redirect(listener, std::move(state), settings.redirect) ||
                         limit.async_wait(use_tuple));
  boost::system::error_code ignored;
  // The listener is closed after either branch, so the port stops accepting; errors are ignored.
  listener.close(ignored);
  if (first.index() == 1) {
    co_return unexpected(sign_in_error("no answer from the browser within " +
                                       answer_limit_text(settings.answer_time_limit)));
  }
  co_return std::get<0>(std::move(first));
}

// Keeps the new tokens: a returned refresh token goes into the store first, then the account.
asio::awaitable<Result<void, GoogleError>> keep_session(std::shared_ptr<GoogleAccount> account,
                                                        GoogleSession session) {
  if (session.refresh_token) {
    // The refresh token is stored before the account changes, so a store failure returns with the
    // account as it was.
    auto stored = co_await store_and_hold_refresh_token(account, *session.refresh_token);
    if (!stored) co_return stored;
  }
  account->replace_session(std::move(session));
  co_return Result<void, GoogleError>{};
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  // The S256 challenge is the base64url SHA-256 of the verifier's own characters; the token
  // request later sends the verifier itself.
  auto digest =
      sha256({ByteSpan(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size())});
  return base64url_encode(digest);
}

PkcePair make_pkce_pair() {
  auto bytes = oauth_random_bytes();
  std::string verifier = base64url_encode(bytes);
  return {verifier, pkce_challenge(verifier)};
}

std::string sign_in_scope(bool with_drive) {
  std::string scope = "openid email profile";
  // With Drive, drive_file_scope is appended after a space.
  if (with_drive) scope += " " + std::string(drive_file_scope);
  return scope;
}

std::string authorization_address(std::string_view auth_endpoint,
                                  const AuthorizationRequest& request) {
  // access_type "offline" with prompt "consent" asks Google to return a refresh token; every value
  // is percent-encoded by form_encode.
  FormPairs pairs = {{"client_id", request.client_id},
                     {"redirect_uri", request.redirect_uri},
                     {"response_type", "code"},
                     {"scope", request.scope},
                     {"code_challenge", request.code_challenge},
                     {"code_challenge_method", "S256"},
                     {"state", request.state},
                     {"access_type", "offline"},
                     {"include_granted_scopes", "true"},
                     {"prompt", "consent"}};
  // The signed-in identity's email, when there is one, is passed as the login hint.
  if (request.login_hint) pairs.emplace_back("login_hint", *request.login_hint);
  return std::string(auth_endpoint) + "?" + form_encode(pairs);
}

asio::awaitable<Result<void, GoogleError>> sign_in(std::shared_ptr<GoogleAccount> account,
                                                   bool with_drive, SignInSettings settings) {
  const GoogleConfig& config = account->config();
  auto identity = signed_in_identity(*account);
  PkcePair pkce = make_pkce_pair();
  // redirect_uri stays empty until the listener's port is known below.
  AuthorizationRequest request{config.client_id,
                               {},
                               sign_in_scope(with_drive),
                               pkce.challenge,
                               random_state(),
                               identity ? std::optional(identity->email) : std::nullopt};

  tcp::acceptor listener(co_await asio::this_coro::executor);
  auto port = open_listener(listener);
  // On failure the listener's destructor closes whatever was opened.
  if (!port) co_return unexpected(std::move(port.error()));
  request.redirect_uri = "http://127.0.0.1:" + std::to_string(*port);

  std::string address = authorization_address(config.endpoints.auth, request);
  if (platform::open_in_browser(address)) spdlog::info("open this address to sign in: {}", address);

  // The state is copied into the wait; request.state stays unchanged.
  auto code = co_await on_own_strand(wait_for_code(listener, request.state, settings));
  if (!code) co_return unexpected(std::move(code.error()));

  // redirect_uri must be the exact string sent in the address, and the verifier must match the
  // challenge sent there.
  FormPairs form = {{"code", *code},
                    {"client_id", config.client_id},
                    {"client_secret", config.client_secret},
                    {"redirect_uri", request.redirect_uri},
                    {"grant_type", "authorization_code"},
                    {"code_verifier", pkce.verifier}};
  auto reply = co_await post_form(config.endpoints.token, std::move(form));
  if (!reply) co_return unexpected(std::move(reply.error()));
  // No earlier refresh token is passed here, unlike a refresh, which passes the one it used.
  auto session = read_token_reply(*reply, std::nullopt, unix_now());
  if (!session) co_return unexpected(std::move(session.error()));
  co_return co_await keep_session(account, std::move(*session));
}

}  // namespace velmora::google
