/*
 * Tests ID-token checking: verify_id_token with fixed keys and a fixed clock, the claims it
 * returns, GoogleKeyCache used through google_token_verifier as keys are loaded and replaced, and
 * parse_jwk_set's handling of usable and unusable keys. Tokens are minted by test helpers from a
 * header text and a payload built by Payload. Payload's defaults give a valid token for audience
 * at now, and each case changes one claim. Each failing case expects the exact error text of the
 * first check the token fails.
 */
#include "google/id_token.hpp"

#include <gtest/gtest.h>

#include "google/id_token_verifier.hpp"
#include "google/key_cache.hpp"
#include "google/token_reply.hpp"
#include "support/token_minter.hpp"

namespace velmora::google {
namespace {

using testing::b64url;
using testing::jwk_set;
using testing::mint_hs256;
using testing::mint_rs256;
using testing::TestRsaKey;

// A fixed clock makes the expiry offsets exact; the default exp is now + 3600 = 1700003600.
constexpr std::uint64_t now = 1'700'000'000;
const std::string audience = "1234-abcd.apps.googleusercontent.com";
const std::string rs256_kid1 = R"({"alg":"RS256","kid":"k1","typ":"JWT"})";

// A parse failure is recorded as a test failure and gives an empty key list, so later checks fail
// cleanly instead of reading a missing value.
std::vector<SigningKey> keys_of(const std::string& set) {
  auto keys = parse_jwk_set(set);
  EXPECT_TRUE(keys) << describe(keys.error());
  return keys ? *keys : std::vector<SigningKey>{};
}

// The payload's claims; an empty text leaves that claim out.
struct Payload {
  // Each claim is raw JSON text, strings with their quotes, so a case can put in a list, a
  // fraction or a wrong type.
  std::string iss = R"("https://accounts.google.com")";
  std::string aud = "\"" + audience + "\"";
  std::string exp = std::to_string(now + 3600);
  std::string rest = R"("sub":"1","email":"ann@example.com","email_verified":true,"name":"Ann")";

  std::string json() const {
    std::string out = "{";
    for (auto [name, value] :
         {std::pair{"iss", &iss}, std::pair{"aud", &aud}, std::pair{"exp", &exp}}) {
      if (!value->empty()) out += "\"" + std::string(name) + "\":" + *value + ",";
    }
    return out + rest + "}";
  }
};

template <class F>
std::string payload_with(F change) {
  // Starts from the valid defaults and applies a single change.
  Payload p;
  change(p);
  return p.json();
}

TEST(VerifyIdToken, ChecksInOrderAndNamesTheFirstFailure) {
  // Both the first and the third key are named k1. The "another key with the same id" case shows
  // the first k1 in the list is the one used, and "ec" can't check RS256.
  auto keys = keys_of(
      jwk_set({testing::first_test_key().jwk("k1"), R"({"kty":"EC","kid":"ec","crv":"P-256"})",
               testing::second_test_key().jwk("k1")}));
  const TestRsaKey& k = testing::first_test_key();
  const std::string good = Payload{}.json();
  // email_verified is given as the string "true", to show that its type is checked strictly.
  const std::string text_verified =
      payload_with([](Payload& p) { p.rest = R"("email":"a@b.c","email_verified":"true")"; });
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: passes
  };
  // The two expiry cases fix a 60-second leeway: exp = now - 60 passes and now - 61 fails. Both
  // the https and the bare issuer pass, but http does not.
  const Case cases[] = {
      {"valid", mint_rs256(k, rs256_kid1, good), ""},
      {"bare issuer", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                   p.iss = R"("accounts.google.com")";
                                 })),
       ""},
      {"audience in a list", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                          p.aud = R"(["other",")" + audience + R"("])";
                                        })),
       ""},
      {"expired 60 s ago: inside the leeway",
       mint_rs256(k, rs256_kid1,
                  payload_with([](Payload& p) { p.exp = std::to_string(now - 60); })),
       ""},
      {"expired 61 s ago", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                        p.exp = std::to_string(now - 61);
                                      })),
       "Google sign-in rejected: the token has expired"},
      {"two parts", "a.b", "not a Google token: it doesn't have three parts"},
      {"header not base64url", "*.b.c", "not a Google token: the header isn't base64url"},
      {"header not JSON", b64url("alg") + ".b.c",
       "not a Google token: the header isn't JSON: expected a value at line 1 column 1"},
      {"header without alg", b64url(R"({"kid":"k1"})") + ".b.c",
       "not a Google token: missing field `alg` at line 1 column 12"},
      {"HS256 with a known key id", mint_hs256("secret", R"({"alg":"HS256","kid":"k1"})", good),
       "unexpected token algorithm"},
      {"alg none", b64url(R"({"alg":"none","kid":"k1"})") + "." + b64url(good) + ".",
       "unexpected token algorithm"},
      {"no key id", mint_rs256(k, R"({"alg":"RS256"})", good), "token has no key id"},
      {"unknown key id", mint_rs256(k, R"({"alg":"RS256","kid":"k9"})", good),
       "token signed with an unknown key (try again shortly)"},
      {"key that can't check RS256", mint_rs256(k, R"({"alg":"RS256","kid":"ec"})", good),
       "signing key ec isn't an RSA key"},
      {"signed by another key with the same id (the first one is used)",
       mint_rs256(testing::second_test_key(), rs256_kid1, good),
       "Google sign-in rejected: the signature doesn't match"},
      {"payload changed after signing",
       [&] {
         // Keeps the header and the signature of a valid token and swaps in a payload with a later
         // exp.
         std::string token = mint_rs256(k, rs256_kid1, good);
         // substr(0, first '.' + 1) keeps the header and its dot; substr(rfind('.')) keeps the
         // last dot and the signature.
         return token.substr(0, token.find('.') + 1) +
                b64url(payload_with([](Payload& p) { p.exp = std::to_string(now + 99999); })) +
                token.substr(token.rfind('.'));
       }(),
       "Google sign-in rejected: the signature doesn't match"},
      {"wrong audience", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                      p.aud = R"("other.apps.googleusercontent.com")";
                                    })),
       "Google sign-in rejected: the token is meant for another application"},
      {"no audience", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) { p.aud.clear(); })),
       "Google sign-in rejected: the token is meant for another application"},
      {"wrong issuer", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                    p.iss = R"("https://evil.example")";
                                  })),
       "Google sign-in rejected: the token wasn't issued by Google"},
      {"issuer over http", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                        p.iss = R"("http://accounts.google.com")";
                                      })),
       "Google sign-in rejected: the token wasn't issued by Google"},
      {"no exp", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) { p.exp.clear(); })),
       "Google sign-in rejected: the token has no expiry (exp)"},
      {"fractional exp", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) { p.exp = "1.5"; })),
       "Google sign-in rejected: the token's expiry isn't a number of seconds"},
      {"email_verified as text", mint_rs256(k, rs256_kid1, text_verified),
       "Google sign-in rejected: invalid type for field `email_verified`: a string, expected a "
       "boolean at line 1 column " +
           std::to_string(text_verified.find("\"true\"") + 1)},
      {"no email", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                p.rest = R"("email_verified":true)";
                              })),
       "the token has no email (missing 'email' scope)"},
      {"no email_verified",
       mint_rs256(k, rs256_kid1, payload_with([](Payload& p) { p.rest = R"("email":"a@b.c")"; })),
       "that Google account's email isn't verified"},
      {"control characters in the email", mint_rs256(k, rs256_kid1, payload_with([](Payload& p) {
                                                       p.rest = R"("email":"a\u001b[31m@b.c",)"
                                                                R"("email_verified":true)";
                                                     })),
       "the token's email holds control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys and time are passed in, so the check needs no network and no real clock.
    auto checked = verify_id_token(c.token, audience, keys, now);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(VerifyIdToken, LowersTheEmailAndCleansTheName) {
  auto keys = keys_of(jwk_set({testing::first_test_key().jwk("k1")}));
  std::string token =
      mint_rs256(testing::first_test_key(), rs256_kid1, payload_with([](Payload& p) {
                   p.rest = R"("email":"\u00c9VA.Lee@Example.COM",)"
                            R"("email_verified":true,"name":"Eva\u0007 Lee")";
                 }));
  auto checked = verify_id_token(token, audience, keys, now);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (Claims{"\xC3\xA9va.lee@example.com", true, "Eva Lee"}));
}

TEST(GoogleKeyCache, ChecksNothingUntilKeysArriveAndFollowsARotation) {
  // The cache starts with no keys.
  auto cache = std::make_shared<GoogleKeyCache>(audience);
  auto verifier = google_token_verifier(cache);
  // The verifier checks against the real clock, so exp is set from unix_now() plus 600 seconds.
  std::string fields = payload_with([](Payload& p) { p.exp = std::to_string(unix_now() + 600); });
  std::string old_token = mint_rs256(testing::first_test_key(), rs256_kid1, fields);
  std::string new_token =
      mint_rs256(testing::second_test_key(), R"({"alg":"RS256","kid":"k2"})", fields);

  auto before = verifier(old_token);
  ASSERT_FALSE(before);
  // With no keys yet, the error is the same unknown-key text, which tells the caller to retry
  // later.
  EXPECT_EQ(before.error(), "token signed with an unknown key (try again shortly)");
  EXPECT_FALSE(cache->keys_loaded());

  // replace_keys returns true here and false at the rotation below; either way the new set takes
  // effect.
  EXPECT_TRUE(cache->replace_keys(keys_of(jwk_set({testing::first_test_key().jwk("k1")}))));
  EXPECT_TRUE(cache->keys_loaded());
  auto identity = verifier(old_token);
  ASSERT_TRUE(identity) << identity.error();
  // The verifier reduces the claims to a GoogleIdentity of email and name.
  EXPECT_EQ(*identity, (GoogleIdentity{"ann@example.com", "Ann"}));
  EXPECT_FALSE(verifier(new_token));

  // Google rotates: the new key signs, the old one is gone.
  EXPECT_FALSE(cache->replace_keys(keys_of(jwk_set({testing::second_test_key().jwk("k2")}))));
  EXPECT_TRUE(verifier(new_token));
  auto retired = verifier(old_token);
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(), "token signed with an unknown key (try again shortly)");
}

TEST(ParseJwkSet, KeepsEveryKeyAndSaysWhyOneIsUnusable) {
  auto keys =
      parse_jwk_set(jwk_set({testing::first_test_key().jwk("good"),
                             R"({"kty":"RSA","kid":"ps","alg":"PS256","n":"AQAB","e":"AQAB"})",
                             R"({"kty":"RSA","kid":"no-n","e":"AQAB"})",
                             R"({"kty":"RSA","kid":"bad","n":"*","e":"AQAB"})",
                             R"({"kty":"RSA","n":"AQAB","e":"AQAB"})"}));
  ASSERT_TRUE(keys) << describe(keys.error());
  // All five keys are kept. Each unusable one carries the reason, and the key without a kid is
  // kept with an empty kid.
  ASSERT_EQ(keys->size(), 5u);
  EXPECT_TRUE((*keys)[0].key);
  EXPECT_EQ((*keys)[1].unusable, "signing key ps isn't for RS256");
  EXPECT_EQ((*keys)[2].unusable, "signing key no-n lacks its modulus or exponent");
  EXPECT_EQ((*keys)[3].unusable, "signing key bad has a modulus or exponent that isn't base64url");
  EXPECT_EQ((*keys)[4].kid, std::nullopt);
  EXPECT_TRUE(has_usable_key(*keys));
  // subspan(1) leaves out the only good key, so no usable key remains.
  EXPECT_FALSE(has_usable_key(std::span(*keys).subspan(1)));

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // These structural errors fail the whole set. Missing-field positions point at the object's
  // closing brace; in the kty case, column 22 is the inner '}'.
  const Case bad[] = {
      {"no keys field", "{}", "missing field `keys` at line 1 column 2"},
      {"keys not a list", R"({"keys": {}})",
       "invalid type for field `keys`: an object, expected a list of keys at line 1 column 10"},
      {"a key without kty", R"({"keys": [{"kid": "x"}]})",
       "missing field `kty` at line 1 column 22"},
      {"a key that isn't an object", R"({"keys": [1]})",
       "invalid type: a number, expected struct Jwk at line 1 column 11"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_jwk_set(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(describe(parsed.error()), c.error);
  }
}

}  // namespace
}  // namespace velmora::google
