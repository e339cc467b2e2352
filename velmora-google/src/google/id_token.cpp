/*
 * Verifies a Google ID token entirely in memory. The token is split into three views over the
 * caller's text, and the header is decoded to pick a signing key by kid. That key checks the RS256
 * signature over the original header.payload bytes, and only then is the payload decoded and its
 * registered claims tested. The user claims are read and normalised last, and the first failing
 * step decides the returned text.
 */
#include "google/id_token.hpp"

#include <vector>

#include "base/rfc4648.hpp"
#include "google/json_reader.hpp"
#include "google/unicode_text.hpp"

namespace velmora::google {
namespace {

// These are views into the token, so the token must outlive them; header and payload stay
// contiguous in it with one dot between, which the signature check relies on.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
};

// Splits from the right at two dots: whatever precedes them is the header.
std::optional<TokenParts> split_token(std::string_view token) {
  // For "a.b.c.d" the last dot gives signature "d", the one before it gives payload "c", and the
  // header is "a.b"; the last == 0 test keeps last - 1 from wrapping.
  auto last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return std::nullopt;
  return TokenParts{token.substr(0, middle), token.substr(middle + 1, last - middle - 1),
                    token.substr(last + 1)};
}

// Reinterprets the decoded bytes as text without copying; the view is valid only while bytes
// lives.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Header {
  std::string alg;
  std::optional<std::string> kid;
};

// A null kid counts as absent here, which verify_id_token then rejects as having no key id.
Result<Header, std::string> read_header(std::string_view encoded) {
  auto bytes = base64url_decode(encoded);
  if (!bytes) return unexpected(std::string("the header isn't base64url"));
  auto document = parse_json(as_text(*bytes));
  if (!document) return unexpected("the header isn't JSON: " + describe(document.error()));
  auto record = JsonRecord::open(*document, "struct Header");
  if (!record) return unexpected(describe(record.error()));
  auto alg = record->required_string("alg");
  if (!alg) return unexpected(describe(alg.error()));
  auto kid = record->optional_string("kid");
  if (!kid) return unexpected(describe(kid.error()));
  return Header{std::move(*alg), std::move(*kid)};
}

// aud may be one string or an array; in an array, non-string entries are skipped and any matching
// string is enough.
bool names_audience(const JsonValue& aud, std::string_view audience) {
  if (aud.kind == JsonKind::String) return aud.text == audience;
  if (aud.kind != JsonKind::Array) return false;
  for (const auto& item : aud.items) {
    if (item.kind == JsonKind::String && item.text == audience) return true;
  }
  return false;
}

// The registered claims: exp within the leeway, aud naming us, iss being Google.
Result<void, std::string> check_registered_claims(const JsonRecord& payload,
                                                  std::string_view audience, std::uint64_t now) {
  auto exp = payload.find("exp");
  if (!exp) return unexpected(describe(exp.error()));
  if (!*exp) return unexpected(std::string("the token has no expiry (exp)"));
  auto seconds = json_unsigned(**exp);
  if (!seconds) return unexpected(std::string("the token's expiry isn't a number of seconds"));
  // Testing the order first keeps the unsigned subtraction from wrapping. With now = 1000, an exp
  // of 950 is 50 s late and passes, while 900 is 100 s late and fails; a future exp always passes.
  if (*seconds < now && now - *seconds > id_token_leeway_seconds) {
    return unexpected(std::string("the token has expired"));
  }
  auto aud = payload.find("aud");
  if (!aud) return unexpected(describe(aud.error()));
  if (!*aud || !names_audience(**aud, audience)) {
    return unexpected(std::string("the token is meant for another application"));
  }
  auto iss = payload.find("iss");
  if (!iss) return unexpected(describe(iss.error()));
  // Both the bare and the https form of the issuer pass; a non-string iss fails like a missing
  // one.
  if (!*iss || (*iss)->kind != JsonKind::String ||
      ((*iss)->text != google_issuer && (*iss)->text != google_issuer_https)) {
    return unexpected(std::string("the token wasn't issued by Google"));
  }
  return {};
}

// An absent email_verified reads as false, so such a token fails later in verify_id_token.
Result<Claims, std::string> read_claims(const JsonRecord& payload) {
  auto email = payload.optional_string("email");
  if (!email) return unexpected(describe(email.error()));
  auto verified = payload.bool_or_false("email_verified");
  if (!verified) return unexpected(describe(verified.error()));
  auto name = payload.optional_string("name");
  if (!name) return unexpected(describe(name.error()));
  return Claims{std::move(*email), *verified, std::move(*name)};
}

// Check 6: the signature, then the payload's claims.
Result<Claims, std::string> check_signed_payload(const TokenParts& parts, const RsaPublicKey& key,
                                                 std::string_view audience, std::uint64_t now) {
  auto signature = base64url_decode(parts.signature);
  if (!signature) return unexpected(std::string("the signature isn't base64url"));
  // Spans from the header's first byte across the dot to the payload's last, exactly the signed
  // bytes, without building a new string.
  std::string_view signed_text(parts.header.data(), parts.header.size() + 1 + parts.payload.size());
  if (!key.verify_rs256(signed_text, *signature)) {
    return unexpected(std::string("the signature doesn't match"));
  }
  // The payload reaches the JSON reader only after its signature has matched.
  auto bytes = base64url_decode(parts.payload);
  if (!bytes) return unexpected(std::string("the payload isn't base64url"));
  auto document = parse_json(as_text(*bytes));
  if (!document) return unexpected(describe(document.error()));
  auto payload = JsonRecord::open(*document, "struct Claims");
  if (!payload) return unexpected(describe(payload.error()));
  if (auto checked = check_registered_claims(*payload, audience, now); !checked) {
    return unexpected(std::move(checked.error()));
  }
  return read_claims(*payload);
}

}  // namespace

Result<Claims, std::string> verify_id_token(std::string_view token, std::string_view audience,
                                            std::span<const SigningKey> keys, std::uint64_t now) {
  auto parts = split_token(token);
  if (!parts) return unexpected(std::string("not a Google token: it doesn't have three parts"));
  auto header = read_header(parts->header);
  if (!header) return unexpected("not a Google token: " + header.error());
  if (header->alg != "RS256") return unexpected(std::string("unexpected token algorithm"));
  if (!header->kid) return unexpected(std::string("token has no key id"));
  // The first key whose kid equals the header's wins, so later keys with the same id are never
  // tried.
  const SigningKey* match = nullptr;
  for (const auto& key : keys) {
    if (key.kid == header->kid) {
      match = &key;
      break;
    }
  }
  if (!match)
    return unexpected(std::string("token signed with an unknown key (try again shortly)"));
  // A listed key that couldn't be loaded carries its own reason text, returned unchanged.
  if (!match->key) return unexpected(match->unusable);

  auto claims = check_signed_payload(*parts, *match->key, audience, now);
  if (!claims) return unexpected("Google sign-in rejected: " + claims.error());
  if (!claims->email)
    return unexpected(std::string("the token has no email (missing 'email' scope)"));
  if (!claims->email_verified) {
    return unexpected(std::string("that Google account's email isn't verified"));
  }
  // The email is tested raw, before lower-casing, and rejected outright, while the name is only
  // cleaned.
  if (has_control_characters(*claims->email)) {
    return unexpected(std::string("the token's email holds control characters"));
  }
  claims->email = unicode_lowercase(*claims->email);
  if (claims->name) claims->name = without_control_characters(*claims->name);
  return claims;
}

}  // namespace velmora::google
