/*
 * Tests the sign-in building blocks one at a time: the keychain user name derived from the client
 * id, the PKCE verifier and its challenge, the order of the authorization address's parameters,
 * and when a stored session still counts as fresh. The freshness cases build ID tokens with the
 * test support's token minter, varying only the expiry.
 */
#include <gtest/gtest.h>

#include "google/account.hpp"
#include "google/refresh.hpp"
#include "google/sign_in.hpp"
#include "support/token_minter.hpp"

namespace velmora::google {
namespace {

TEST(KeychainUser, IsTheDigestsFirstSixBytesInLowerCaseHex) {
  struct Case {
    std::string client_id;
    std::string user;
  };
  const Case cases[] = {
      {"1234-abcd.apps.googleusercontent.com", "google-refresh-3f90e896ffc8"},
      {"221.apps.googleusercontent.com", "google-refresh-0005a185cf88"},  // leading zeros kept
      {"", "google-refresh-e3b0c44298fc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_id);
    EXPECT_EQ(keychain_user_for(c.client_id), c.user);
    // Fifteen characters of "google-refresh-" plus twelve hex digits for six bytes make 27 for
    // every client id.
    EXPECT_EQ(keychain_user_for(c.client_id).size(), 27u);
  }
}

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The verifier length, the challenge derived from it, and a second pair with a different
  // verifier together check that each call makes a new pair.
  auto pair = make_pkce_pair();
  EXPECT_EQ(pair.verifier.size(), 43u);
  EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
  EXPECT_NE(make_pkce_pair().verifier, pair.verifier);
}

TEST(AuthorizationAddress, ListsTheParametersInOrderWithTheHintLast) {
  AuthorizationRequest request{"id.apps.googleusercontent.com",
                               "http://127.0.0.1:5000",
                               sign_in_scope(true),
                               "challenge",
                               "0123456789abcdef0123456789abcdef",
                               std::nullopt};
  // The expected address fixes every parameter's position; sign_in_scope(true) adds the Drive
  // scope after "openid email profile", and login_hint is appended only when set, with '+' and '@'
  // escaped.
  const std::string common =
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=id.apps.googleusercontent.com"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000&response_type=code"
      "&scope=openid%20email%20profile%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"
      "&code_challenge=challenge&code_challenge_method=S256"
      "&state=0123456789abcdef0123456789abcdef&access_type=offline"
      "&include_granted_scopes=true&prompt=consent";
  EXPECT_EQ(authorization_address(GoogleEndpoints{}.auth, request), common);
  request.login_hint = "ann+x@example.com";
  EXPECT_EQ(authorization_address(GoogleEndpoints{}.auth, request),
            common + "&login_hint=ann%2Bx%40example.com");
  EXPECT_EQ(sign_in_scope(false), "openid email profile");
}

TEST(SessionIsFresh, NeedsMoreThanTheMarginOnTheAccessAndIdTokens) {
  // With a margin of 120 seconds, an expiry at now + 120 is stale and now + 121 is fresh, so more
  // than the margin must remain. The same test applies to the ID token's "exp" only when a fresh
  // ID token is needed; then a missing or unreadable one also fails, and otherwise even an expired
  // one is ignored.
  constexpr std::uint64_t now = 1'700'000'000;
  auto id_token = [](std::uint64_t exp) {
    return testing::unsigned_token(R"({"email":"a@b.c","exp":)" + std::to_string(exp) + "}");
  };
  struct Case {
    const char* name;
    std::uint64_t expires_at;
    std::optional<std::string> id_token;
    bool fresh_id_needed;
    bool fresh;
  };
  const Case cases[] = {
      {"exactly the margin left", now + 120, std::nullopt, false, false},
      {"a second more", now + 121, std::nullopt, false, true},
      {"long expired", now - 5000, std::nullopt, false, false},
      {"id token needed but missing", now + 3600, std::nullopt, true, false},
      {"id token running out within the margin", now + 3600, id_token(now + 120), true, false},
      {"id token with time left", now + 3600, id_token(now + 121), true, true},
      {"unreadable id token", now + 3600, "not-a-token", true, false},
      {"id token not needed", now + 3600, id_token(now - 1), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleSession session{"access", c.expires_at, std::nullopt, c.id_token, ""};
    EXPECT_EQ(session_is_fresh(session, c.fresh_id_needed, now), c.fresh);
  }
}

}  // namespace
}  // namespace velmora::google
