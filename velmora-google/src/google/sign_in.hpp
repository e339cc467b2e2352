#pragma once
// Interactive sign-in: OAuth for installed applications with PKCE, in the system browser, with
// the redirect received on a loopback page.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "google/account.hpp"
#include "google/google_error.hpp"
#include "google/loopback.hpp"

namespace velmora::google {

/// Limits of one sign-in.
struct SignInSettings {
  /// How long the person has to finish in the browser.
  std::chrono::seconds answer_time_limit{300};
  RedirectLimits redirect;
};

/// The values of one authorization request.
struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;  ///< "http://127.0.0.1:{port}"
  std::string scope;
  std::string code_challenge;
  std::string state;
  std::optional<std::string> login_hint;
};

/// The PKCE pair: a verifier of 43 base64url characters and its S256 challenge.
struct PkcePair {
  std::string verifier;
  std::string challenge;
};

/// A fresh verifier from 32 random bytes and its challenge.
PkcePair make_pkce_pair();

/// The S256 challenge of a verifier: base64url of SHA-256 of its characters, no padding.
std::string pkce_challenge(std::string_view verifier);

/// "openid email profile", and Drive's per-file scope after a space when asked for.
std::string sign_in_scope(bool with_drive);

/// The authorization address: `auth_endpoint`, '?', then client_id, redirect_uri,
/// response_type=code, scope, code_challenge, code_challenge_method=S256, state,
/// access_type=offline, include_granted_scopes=true, prompt=consent and, when there is one,
/// login_hint, in that order.
std::string authorization_address(std::string_view auth_endpoint,
                                  const AuthorizationRequest& request);

/// Signs the person in: opens the authorization address in the browser (or logs it at INFO
/// level, "open this address to sign in: {}", when no browser starts), waits for the redirect
/// on a loopback listener, exchanges the code with its PKCE verifier, stores a returned refresh
/// token in the credential store and then replaces the account's refresh token and session.
/// Fails with an Other error when the loopback port can't be opened, a SignIn error ("no answer
/// from the browser within 5 minutes" and the loopback page's errors), the token reply's
/// errors, or a Keychain error (the account keeps its tokens).
boost::asio::awaitable<Result<void, GoogleError>> sign_in(std::shared_ptr<GoogleAccount> account,
                                                          bool with_drive,
                                                          SignInSettings settings = {});

}  // namespace velmora::google
