#pragma once
// The error of every Google operation.

#include <string>
#include <system_error>

namespace velmora::google {

/// What went wrong, in the order the kinds are listed.
enum class GoogleErrorKind {
  Network,      ///< the request failed, timed out, or its reply couldn't be read
  Google,       ///< Google (or what stands in for it) refused or answered nonsense
  Keychain,     ///< the credential store couldn't be used
  SignIn,       ///< the browser sign-in was cancelled or failed
  NotSignedIn,  ///< no refresh token is held
  Other,        ///< an operating-system error (the loopback listener)
};

/// A kind and its detail text; the texts never carry tokens, codes or secrets.
struct GoogleError {
  GoogleErrorKind kind = GoogleErrorKind::Other;
  std::string detail;

  bool operator==(const GoogleError&) const = default;
};

/// "network error: {}", "Google said: {}", "couldn't use the system keychain: {}",
/// "sign-in was cancelled or failed: {}", "not signed in", or an Other error's detail unchanged.
std::string describe(const GoogleError& error);

GoogleError network_error(std::string detail);
GoogleError google_said(std::string detail);
GoogleError keychain_error(std::string detail);
GoogleError sign_in_error(std::string detail);
GoogleError not_signed_in();
/// The operating system's text for `code`.
GoogleError os_error(const std::error_code& code);

}  // namespace velmora::google
