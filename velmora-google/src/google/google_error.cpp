/*
 * Gives each GoogleError kind its prefix in the text people see, and offers one small constructor
 * per kind.
 */
#include "google/google_error.hpp"

namespace velmora::google {

std::string describe(const GoogleError& error) {
  switch (error.kind) {
    case GoogleErrorKind::Network:
      return "network error: " + error.detail;
    case GoogleErrorKind::Google:
      return "Google said: " + error.detail;
    case GoogleErrorKind::Keychain:
      return "couldn't use the system keychain: " + error.detail;
    case GoogleErrorKind::SignIn:
      return "sign-in was cancelled or failed: " + error.detail;
    case GoogleErrorKind::NotSignedIn:
      return "not signed in";
    case GoogleErrorKind::Other:
      return error.detail;
  }
  // Reached when the kind matches no case above; the detail is then shown bare.
  return error.detail;
}

GoogleError network_error(std::string detail) {
  return {GoogleErrorKind::Network, std::move(detail)};
}
GoogleError google_said(std::string detail) {
  return {GoogleErrorKind::Google, std::move(detail)};
}
GoogleError keychain_error(std::string detail) {
  return {GoogleErrorKind::Keychain, std::move(detail)};
}
GoogleError sign_in_error(std::string detail) {
  return {GoogleErrorKind::SignIn, std::move(detail)};
}
// Carries no detail because its text is fixed.
GoogleError not_signed_in() {
  return {GoogleErrorKind::NotSignedIn, {}};
}
// The code's own message becomes the detail, shown with no prefix.
GoogleError os_error(const std::error_code& code) {
  return {GoogleErrorKind::Other, code.message()};
}

}  // namespace velmora::google
