/*
 * Keeps a Google account's state for concurrent callers: the session under one mutex, the refresh
 * token and a change counter under another, and keychain writes under a third. Conditional updates
 * compare against the token a caller used, so a refresh that raced with a rotation or sign-out is
 * dropped. Loading from the keychain happens after construction. The counter is read first and
 * passed back, and the stored token is adopted only if the counter hasn't moved.
 */
#include "google/account.hpp"

#include "base/rfc4648.hpp"
#include "crypto/crypto.hpp"
#include "google/oauth_text.hpp"
#include "platform/credential_store.hpp"

namespace velmora::google {

GoogleAccount::GoogleAccount(GoogleConfig config, std::optional<std::string> refresh_token)
    : config_(std::move(config)),
      keychain_user_(keychain_user_for(config_.client_id)),
      refresh_token_(std::move(refresh_token)),
      stored_read_(refresh_token_.has_value()) {}

std::optional<GoogleSession> GoogleAccount::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void GoogleAccount::replace_session(GoogleSession session) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

bool GoogleAccount::replace_session_while_held(const std::string& token, GoogleSession session) {
  // scoped_lock takes both mutexes without deadlock and holds the token steady, so a session is
  // stored only while the token it came from is current.
  std::scoped_lock lock(refresh_mutex_, session_mutex_);
  if (refresh_token_ != token) return false;
  session_ = std::move(session);
  return true;
}

std::optional<GoogleSession> GoogleAccount::take_session() {
  std::lock_guard lock(session_mutex_);
  return std::exchange(session_, std::nullopt);
}

std::optional<std::string> GoogleAccount::refresh_token() const {
  std::lock_guard lock(refresh_mutex_);
  return refresh_token_;
}

void GoogleAccount::replace_refresh_token(std::string token) {
  std::lock_guard lock(refresh_mutex_);
  refresh_token_ = std::move(token);
  ++token_changes_;
}

std::optional<std::string> GoogleAccount::take_refresh_token() {
  std::lock_guard lock(refresh_mutex_);
  // Taking counts as a change even when the token was already empty, so a keychain read started
  // earlier is discarded.
  ++token_changes_;
  return std::exchange(refresh_token_, std::nullopt);
}

bool GoogleAccount::rotate_refresh_token(const std::string& used, std::string next) {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_token_ != used) return false;
  refresh_token_ = std::move(next);
  ++token_changes_;
  return true;
}

bool GoogleAccount::forget_refresh_token(const std::string& used) {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_token_ != used) return false;
  refresh_token_.reset();
  ++token_changes_;
  return true;
}

std::optional<std::uint64_t> GoogleAccount::stored_token_unread() const {
  std::lock_guard lock(refresh_mutex_);
  // The returned counter is what finish_stored_read must be given back.
  if (stored_read_) return std::nullopt;
  return token_changes_;
}

void GoogleAccount::finish_stored_read(std::uint64_t changes, std::optional<std::string> token) {
  std::lock_guard lock(refresh_mutex_);
  if (stored_read_) return;
  stored_read_ = true;
  // The read is marked done even when nothing is adopted. E.g. the counter is 0 when the read
  // starts and a sign-in moves it to 1, so the stored token is dropped.
  if (!token || changes != token_changes_) return;
  refresh_token_ = std::move(token);
  ++token_changes_;
}

void GoogleAccount::with_store_lock(const std::function<void()>& work) const {
  std::lock_guard lock(store_mutex_);
  work();
}

std::string keychain_user_for(std::string_view client_id) {
  auto digest =
      sha256({ByteSpan(reinterpret_cast<const std::uint8_t*>(client_id.data()), client_id.size())});
  // The keychain user is the prefix plus the first 6 SHA-256 bytes of the client id as 12 hex
  // characters, separating entries per client id.
  return "google-refresh-" + hex_encode(std::span(digest).first(6));
}

std::shared_ptr<GoogleAccount> google_account_new(GoogleConfig config) {
  auto account = google_account_unread(std::move(config));
  // The counter is taken before the keychain read, so a token set while the read runs wins.
  const std::uint64_t changes = account->stored_token_unread().value_or(0);
  auto stored = platform::read_credential(credential_service, account->keychain_user());
  // When the keychain has nothing, finish_stored_read isn't called and the read stays unfinished.
  if (stored) account->finish_stored_read(changes, std::move(*stored));
  return account;
}

std::shared_ptr<GoogleAccount> google_account_unread(GoogleConfig config) {
  return std::make_shared<GoogleAccount>(std::move(config), std::nullopt);
}

bool is_signed_in(const GoogleAccount& account) {
  return account.refresh_token().has_value();
}

std::optional<IdTokenPeek> signed_in_identity(const GoogleAccount& account) {
  auto session = account.session();
  // No session, or a session without an id token, gives no identity.
  if (!session || !session->id_token) return std::nullopt;
  return peek_id_token(*session->id_token);
}

bool has_drive_access(const GoogleAccount& account) {
  auto session = account.session();
  return session && scope_includes(session->scope, drive_file_scope);
}

Result<void, GoogleError> store_refresh_token(const GoogleAccount& account,
                                              std::string_view token) {
  Result<void, platform::CredentialError> stored;
  // The write runs under store_mutex_ only, so writes don't interleave; neither token mutex is
  // held.
  account.with_store_lock([&] {
    stored = platform::write_credential(credential_service, account.keychain_user(), token);
  });
  if (!stored) return unexpected(keychain_error(stored.error().message));
  return {};
}

}  // namespace velmora::google
