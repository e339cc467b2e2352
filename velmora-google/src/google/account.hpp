#pragma once
// One person's Google sign-in in this process: the configuration, the refresh token (kept in the
// credential store between runs) and the tokens of the current session.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "google/config.hpp"
#include "google/google_error.hpp"
#include "google/token_reply.hpp"

namespace velmora::google {

/// Service name of the credential-store entry that holds the refresh token.
inline constexpr std::string_view credential_service = "Velmora";

/// Shared by every task that signs in, refreshes or reads. The session and the refresh token each
/// have a lock, taken briefly and never across a wait; every operation takes one of them, except
/// `replace_session_while_held`, which takes the refresh token's and then the session's, so that
/// a session is installed only while its token is held. The last writer's session wins. A third
/// lock orders the writes and deletes of the credential-store entry (`with_store_lock`): it is
/// held across one call of the store, on a thread of its own, and the refresh token's lock is
/// taken briefly inside it to decide what the entry should hold. Callers hold no lock of their
/// own while they call into the account.
class GoogleAccount {
 public:
  /// Use google_account_new, which also reads the stored refresh token.
  GoogleAccount(GoogleConfig config, std::optional<std::string> refresh_token);
  GoogleAccount(const GoogleAccount&) = delete;
  GoogleAccount& operator=(const GoogleAccount&) = delete;

  const GoogleConfig& config() const { return config_; }
  /// User name of the credential-store entry: "google-refresh-" and 12 hex digits.
  const std::string& keychain_user() const { return keychain_user_; }

  /// A copy of the current session, none before the first sign-in or refresh.
  std::optional<GoogleSession> session() const;
  void replace_session(GoogleSession session);
  /// Installs `session` only while `token` still is the held refresh token (a sign-out or a
  /// newer sign-in while it was being fetched wins); true when it was installed.
  bool replace_session_while_held(const std::string& token, GoogleSession session);
  std::optional<GoogleSession> take_session();

  /// A copy of the refresh token held in memory.
  std::optional<std::string> refresh_token() const;
  void replace_refresh_token(std::string token);
  std::optional<std::string> take_refresh_token();
  /// Replaces the refresh token with `next` only while it still is `used` (a sign-out or a newer
  /// sign-in in the meantime wins); true when it was replaced.
  bool rotate_refresh_token(const std::string& used, std::string next);
  /// Forgets the refresh token only while it still is `used`; true when it was forgotten.
  bool forget_refresh_token(const std::string& used);

  /// The number of changes of the held refresh token so far, when the stored one hasn't been
  /// read yet; none once it has.
  std::optional<std::uint64_t> stored_token_unread() const;
  /// Marks the stored token read and holds `token` (when there is one) unless the held token
  /// changed since `changes` (a sign-in or sign-out meanwhile wins).
  void finish_stored_read(std::uint64_t changes, std::optional<std::string> token);

  /// Runs `work` (one call of the credential store) under the store lock.
  void with_store_lock(const std::function<void()>& work) const;

 private:
  const GoogleConfig config_;
  const std::string keychain_user_;
  mutable std::mutex session_mutex_;
  std::optional<GoogleSession> session_;
  mutable std::mutex refresh_mutex_;
  std::optional<std::string> refresh_token_;
  std::uint64_t token_changes_ = 0;  ///< guarded by refresh_mutex_
  bool stored_read_ = false;         ///< guarded by refresh_mutex_
  mutable std::mutex store_mutex_;
};

/// "google-refresh-" and the first 6 bytes of SHA-256(client_id) as 12 lower-case hex digits.
std::string keychain_user_for(std::string_view client_id);

/// Makes the account and reads its refresh token from the credential store on the calling
/// thread (within the store's limit); a store that can't be used or has no entry leaves the
/// account signed out, silently.
std::shared_ptr<GoogleAccount> google_account_new(GoogleConfig config);
/// Makes the account without reading the store: signed out until `load_stored_refresh_token`
/// (stored_token.hpp) has read it.
std::shared_ptr<GoogleAccount> google_account_unread(GoogleConfig config);

/// A refresh token is held in memory (true from the start when the store had one).
bool is_signed_in(const GoogleAccount& account);

/// The e-mail and expiry of the current session's ID token, read without verification; none
/// without a session, an ID token, or a readable one.
std::optional<IdTokenPeek> signed_in_identity(const GoogleAccount& account);

/// The current session's scopes include Drive's per-file scope.
bool has_drive_access(const GoogleAccount& account);

/// Writes the refresh token into the account's credential-store entry on the calling thread,
/// under the store lock; a store that can't be used is a keychain error. Coroutines use
/// stored_token.hpp instead.
Result<void, GoogleError> store_refresh_token(const GoogleAccount& account, std::string_view token);

}  // namespace velmora::google
