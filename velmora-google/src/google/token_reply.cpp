/*
 * Turns token-endpoint HTTP replies into GoogleSession values or "Google said" errors, reads
 * unverified claims out of an ID token, and gives the Unix time that callers pass as a reply's
 * time. read_token_reply chooses between the success reader and the OAuth error reader by status,
 * and each reader fails on the first field it can't read. No signature is checked anywhere here.
 */
#include "google/token_reply.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/rfc4648.hpp"
#include "base/utf8.hpp"
#include "google/json_reader.hpp"
#include "google/unicode_text.hpp"

namespace velmora::google {
namespace {

Result<GoogleSession, JsonError> read_token_response(std::string_view body,
                                                     const std::optional<std::string>& fallback,
                                                     std::uint64_t now) {
  auto document = parse_json(body);
  if (!document) return unexpected(std::move(document.error()));
  auto record = JsonRecord::open(*document, "struct TokenResponse");
  if (!record) return unexpected(std::move(record.error()));
  auto access_token = record->required_string("access_token");
  if (!access_token) return unexpected(std::move(access_token.error()));
  // expires_in must be a whole number; with now = 1000 and expires_in = 3600, expires_at becomes
  // 4600.
  auto expires_in = record->required_unsigned("expires_in");
  if (!expires_in) return unexpected(std::move(expires_in.error()));
  auto refresh_token = record->optional_string("refresh_token");
  if (!refresh_token) return unexpected(std::move(refresh_token.error()));
  auto id_token = record->optional_string("id_token");
  if (!id_token) return unexpected(std::move(id_token.error()));
  // A missing scope gives an empty string rather than an error.
  auto scope = record->string_or_empty("scope");
  if (!scope) return unexpected(std::move(scope.error()));

  GoogleSession session;
  session.access_token = std::move(*access_token);
  // A lifetime beyond any clock saturates rather than wrapping round to the past.
  session.expires_at = *expires_in > UINT64_MAX - now ? UINT64_MAX : now + *expires_in;
  // A refresh reply without refresh_token keeps the token passed as fallback; a reply that has one
  // replaces it.
  session.refresh_token = *refresh_token ? std::move(*refresh_token) : fallback;
  session.id_token = std::move(*id_token);
  session.scope = std::move(*scope);
  return session;
}

// "{error} {error_description}" from an OAuth error body, none when it isn't one.
std::optional<std::string> read_error_response(std::string_view body) {
  auto document = parse_json(body);
  if (!document) return std::nullopt;
  auto record = JsonRecord::open(*document, "struct ErrorResponse");
  if (!record) return std::nullopt;
  auto error = record->required_string("error");
  // Both fields are read before either is checked, and any read error means the body isn't treated
  // as an OAuth error.
  auto description = record->string_or_empty("error_description");
  if (!error || !description) return std::nullopt;
  return *error + " " + *description;
}

}  // namespace

Result<GoogleSession, GoogleError> read_token_reply(
    const HttpResponse& response, const std::optional<std::string>& fallback_refresh_token,
    std::uint64_t now) {
  // Any 2xx counts as success, so its body must be a token response; a malformed one is reported
  // as such and never falls back to the error reader.
  if (response.status >= 200 && response.status <= 299) {
    auto session = read_token_response(response.body, fallback_refresh_token, now);
    if (!session) return unexpected(google_said(describe(session.error())));
    return std::move(*session);
  }
  // For an OAuth body {"error":"invalid_grant"} the message is "invalid_grant " with the empty
  // description after the space; any other body becomes the message as text, with invalid UTF-8
  // repaired.
  if (auto refusal = read_error_response(response.body)) return unexpected(google_said(*refusal));
  return unexpected(google_said(repair_utf8(response.body)));
}

std::optional<IdTokenPeek> peek_id_token(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // With no second '.', find gives npos and substr(0, npos) keeps the rest, so a token of two
  // parts still yields a payload.
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // Any '=' padding has been stripped above, so padded and unpadded payloads reach the decoder in
  // the same form.
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto document =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!document || document->kind != JsonKind::Object) return std::nullopt;
  auto record = JsonRecord::open(*document, "struct Claims");
  auto email = record->find("email");
  auto exp = record->find("exp");
  // email must be a JSON string, while exp may be any value json_unsigned accepts as a whole
  // number.
  if (!email || !*email || (*email)->kind != JsonKind::String) return std::nullopt;
  if (!exp || !*exp) return std::nullopt;
  auto seconds = json_unsigned(**exp);
  if (!seconds || has_control_characters((*email)->text)) return std::nullopt;
  return IdTokenPeek{(*email)->text, *seconds};
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge value if cast
  // directly.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace velmora::google
