#include "google/refresh.hpp"

#include "google/oauth_http.hpp"
#include "google/stored_token.hpp"
#include "google/token_reply.hpp"

namespace velmora::google {
namespace {

bool is_refused_grant(const GoogleError& error) {
  return error.kind == GoogleErrorKind::Google && error.detail.starts_with("invalid_grant");
}

// Keeps a refresh token that the reply rotated, unless the account moved on meanwhile; it is
// stored only while it is still held (a sign-out since then has deleted the entry for good).
boost::asio::awaitable<void> keep_rotated_token(std::shared_ptr<GoogleAccount> account,
                                                std::string used, const GoogleSession& session) {
  if (!session.refresh_token || *session.refresh_token == used) co_return;
  if (!account->rotate_refresh_token(used, *session.refresh_token)) co_return;
  // A store that can't take it keeps the old token; the next start then signs in again.
  (void)co_await store_while_held(account, *session.refresh_token);
}

}  // namespace

bool session_is_fresh(const GoogleSession& session, bool fresh_id_token, std::uint64_t now) {
  if (session.expires_at <= now + token_margin_seconds) return false;
  if (!fresh_id_token) return true;
  if (!session.id_token) return false;
  auto peek = peek_id_token(*session.id_token);
  return peek && peek->exp > now + token_margin_seconds;
}

boost::asio::awaitable<Result<std::string, GoogleError>> refresh_access_token(
    std::shared_ptr<GoogleAccount> account, bool fresh_id_token) {
  if (auto current = account->session();
      current && session_is_fresh(*current, fresh_id_token, unix_now())) {
    co_return current->access_token;
  }
  auto used = account->refresh_token();
  if (!used) co_return unexpected(not_signed_in());

  const GoogleConfig& config = account->config();
  FormPairs form = {{"client_id", config.client_id},
                    {"client_secret", config.client_secret},
                    {"refresh_token", *used},
                    {"grant_type", "refresh_token"}};
  auto reply = co_await post_form(config.endpoints.token, std::move(form));
  if (!reply) co_return unexpected(std::move(reply.error()));
  auto session = read_token_reply(*reply, used, unix_now());
  if (!session) {
    if (!is_refused_grant(session.error())) co_return unexpected(std::move(session.error()));
    // A sign-in that finished meanwhile brought a new token; only the refused one goes.
    if (account->forget_refresh_token(*used)) co_await delete_unless_held(account);
    co_return unexpected(not_signed_in());
  }
  co_await keep_rotated_token(account, *used, *session);
  std::string access_token = session->access_token;
  const std::string held = session->refresh_token.value_or(*used);
  if (!account->replace_session_while_held(held, std::move(*session))) {
    co_return unexpected(not_signed_in());
  }
  co_return access_token;
}

boost::asio::awaitable<Result<void, GoogleError>> sign_out(std::shared_ptr<GoogleAccount> account) {
  auto token = account->take_refresh_token();
  account->take_session();
  co_await delete_unless_held(account);
  if (!token) co_return Result<void, GoogleError>{};
  FormPairs form = {{"token", *token}};
  auto reply = co_await post_form(account->config().endpoints.revoke, std::move(form));
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return Result<void, GoogleError>{};
}

}  // namespace velmora::google
