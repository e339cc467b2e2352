/*
 * These tests drive read_token_reply, which turns a token endpoint's reply into a GoogleSession or
 * an error, and peek_id_token, which reads an ID token's email and expiry without verifying it.
 * Every case is fed the fixed clock `now`, so expiries are plain sums. Failures must all be of
 * kind Google, and their text must match describe() exactly.
 */
#include "google/token_reply.hpp"

#include <gtest/gtest.h>

#include "support/token_minter.hpp"

namespace velmora::google {
namespace {

using testing::b64url;

// A fixed Unix time, so each expected expiry is this value plus the reply's `expires_in`, e.g.
// 1'700'000'000 + 3599.
constexpr std::uint64_t now = 1'700'000'000;

TEST(ReadTokenReply, BuildsTheSessionFromASuccessfulReply) {
  HttpResponse full{200,
                    R"({"access_token": "at", "expires_in": 3599, "refresh_token": "rt",)"
                    R"( "id_token": "h.p.s", "scope": "openid email", "token_type": "Bearer"})"};
  // With no earlier refresh token passed in, the session's refresh token comes only from the reply
  // ("rt").
  auto session = read_token_reply(full, std::nullopt, now);
  ASSERT_TRUE(session) << describe(session.error());
  EXPECT_EQ(*session, (GoogleSession{"at", now + 3599, "rt", "h.p.s", "openid email"}));

  // A refresh without a new refresh token carries the one that was used; no scope is empty.
  HttpResponse bare{200, R"({"access_token": "at2", "expires_in": 10, "id_token": null})"};
  // A null `id_token` reads as none, like an absent one, and the expiry is now + 10.
  session = read_token_reply(bare, std::string("used"), now);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (GoogleSession{"at2", now + 10, "used", std::nullopt, ""}));
}

// Every reply that is not a well-formed success becomes a Google-kind error whose text starts with
// "Google said: ". A passed-in refresh token ("kept") never turns a bad reply into a session.
TEST(ReadTokenReply, TurnsEveryOtherReplyIntoGoogleSaid) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::string error;
  };
  // The JSON positions are 1-based columns. In `{"access_token": "at", "expires_in": 1.5}` column
  // 38 is where the number starts. In `{"expires_in": 5}` column 17 is the closing brace, where
  // the missing field is noticed. An error code without a description still gets the joining space
  // ("invalid_grant "). Bodies that are not the expected error object are quoted whole, and bytes
  // that aren't UTF-8 are not passed through unchanged.
  const Case cases[] = {
      {"fractional lifetime",
       {200, R"({"access_token": "at", "expires_in": 1.5})"},
       "Google said: invalid type for field `expires_in`: a number that isn't a whole one up to "
       "2^64-1, expected an unsigned integer at line 1 column 38"},
      {"negative lifetime",
       {200, R"({"access_token": "at", "expires_in": -1})"},
       "Google said: invalid type for field `expires_in`: a number that isn't a whole one up to "
       "2^64-1, expected an unsigned integer at line 1 column 38"},
      {"no access token",
       {200, R"({"expires_in": 5})"},
       "Google said: missing field `access_token` at line 1 column 17"},
      {"not an object",
       {200, R"("at")"},
       "Google said: invalid type: a string, expected struct TokenResponse at line 1 column 1"},
      {"code alone", {400, R"({"error": "invalid_grant"})"}, "Google said: invalid_grant "},
      {"code and description",
       {400, R"({"error": "invalid_grant", "error_description": "Bad Request"})"},
       "Google said: invalid_grant Bad Request"},
      {"an HTML page", {500, "<html>oops</html>"}, "Google said: <html>oops</html>"},
      {"an error object of another shape",
       {401, R"({"error": {"code": 401}})"},
       R"(Google said: {"error": {"code": 401}})"},
      {"bytes that aren't UTF-8",
       {502, "bad \xFF gateway"},
       "Google said: bad \xEF\xBF\xBD gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = read_token_reply(c.response, std::string("kept"), now);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, GoogleErrorKind::Google);
    EXPECT_EQ(describe(session.error()), c.error);
  }
}

// The header "h" and signature "sig" are not valid, yet peeking succeeds, so neither part is
// parsed or checked. Only the second dot-separated part is decoded.
TEST(PeekIdToken, ReadsEmailAndExpiryWithoutChecking) {
  struct Case {
    const char* name;
    std::string token;
    // Cases with no email expect no result at all, so their `exp` keeps its default of 0 and is
    // never compared.
    std::optional<std::string> email;  // none: no result
    std::uint64_t exp = 0;
  };
  const std::string claims = R"({"email": "a@b.c", "exp": 1700000000})";
  // A token needs at least one dot, and trailing "=" padding on the payload is accepted. `exp`
  // must be a whole non-negative number, `email` must be a string, and an email with a control
  // character makes the whole peek fail.
  const Case cases[] = {
      {"three parts", "h." + b64url(claims) + ".sig", "a@b.c", 1700000000},
      {"two parts", "h." + b64url(claims), "a@b.c", 1700000000},
      {"padded payload", "h." + b64url(claims) + "==.sig", "a@b.c", 1700000000},
      {"no dot", b64url(claims), std::nullopt},
      {"not base64url", "h.@@@.s", std::nullopt},
      {"not JSON", "h." + b64url("nope") + ".s", std::nullopt},
      {"fractional exp", "h." + b64url(R"({"email": "a@b.c", "exp": 1.5})") + ".s", std::nullopt},
      {"negative exp", "h." + b64url(R"({"email": "a@b.c", "exp": -1})") + ".s", std::nullopt},
      {"email not a string", "h." + b64url(R"({"email": 1, "exp": 1})") + ".s", std::nullopt},
      {"no email", "h." + b64url(R"({"exp": 1})") + ".s", std::nullopt},
      {"control character", "h." + b64url("{\"email\": \"a\\u001b[2J@b.c\", \"exp\": 1}") + ".s",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peek = peek_id_token(c.token);
    // Compares presence first, so a case that expects none fails here rather than on a
    // dereference.
    ASSERT_EQ(peek.has_value(), c.email.has_value());
    if (!peek) continue;
    EXPECT_EQ(peek->email, *c.email);
    EXPECT_EQ(peek->exp, c.exp);
  }
}

}  // namespace
}  // namespace velmora::google
