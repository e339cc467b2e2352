/*
 * Checks refresh_access_token and sign_out against the fake Google of GoogleHarness. Most tests
 * seed a stored refresh token through one account and then build a second one to play a fresh
 * process that reads it back. The tests cover when a cached session is reused or refreshed, which
 * failures forget the token in memory and in the store, refresh-token rotation, and races between
 * a refresh and a sign-out. start/finish keep a call in flight while the test acts, and threads,
 * promises or a gate fix the order of steps.
 */
#include "google/refresh.hpp"

#include <future>
#include <thread>

#include "support/google_harness.hpp"

namespace velmora::google {
namespace {

using testing::GoogleHarness;

using RefreshTest = GoogleHarness;

TEST_F(RefreshTest, ReusesAFreshSessionAndRefreshesOneNearItsEnd) {
  google_.accept_refresh_token("rt-1");
  // This account only writes "rt-1" to the store. The next one reads it back, which is why it
  // counts as signed in before any network call.
  ASSERT_TRUE(store_refresh_token(*new_account(), "rt-1"));
  auto account = new_account();
  ASSERT_TRUE(is_signed_in(*account));

  // With an hour left the session's access token is returned as is, and nothing reaches the token
  // endpoint.
  account->replace_session({"still-good", unix_now() + 3600, "rt-1", std::nullopt, "openid"});
  auto token = run(refresh_access_token(account, false));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "still-good");
  EXPECT_TRUE(google_.token_forms().empty());

  // Within the margin, and when a fresh ID token is needed but the session has none.
  for (bool fresh_id : {false, true}) {
    SCOPED_TRACE(fresh_id);
    std::uint64_t left = fresh_id ? 3600 : 60;
    account->replace_session({"old", unix_now() + left, "rt-1", std::nullopt, "openid"});
    token = run(refresh_access_token(account, fresh_id));
    ASSERT_TRUE(token) << describe(token.error());
    EXPECT_TRUE(token->starts_with("access-"));
    auto session = account->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->access_token, *token);
    EXPECT_EQ(session->refresh_token, "rt-1");  // the reply had none: the used one is kept
    EXPECT_TRUE(session->id_token);
  }
  auto forms = google_.token_forms();
  // Two forms, one per loop round; the first call sent nothing.
  ASSERT_EQ(forms.size(), 2u);
  // The exact fields and their order, with the harness's client secret.
  EXPECT_EQ(forms[0], (testing::FormPairs{{"client_id", google_.config().client_id},
                                          {"client_secret", "client-secret"},
                                          {"refresh_token", "rt-1"},
                                          {"grant_type", "refresh_token"}}));
  // The identity, with the email's case as the fake issued it, becomes available once a refresh
  // has brought an ID token.
  ASSERT_TRUE(signed_in_identity(*account));
  EXPECT_EQ(signed_in_identity(*account)->email, "Person@Example.com");
}

// No stored token: the call fails locally and no form is sent.
TEST_F(RefreshTest, WithoutARefreshTokenNothingIsSent) {
  auto account = new_account();
  auto token = run(refresh_access_token(account, false));
  ASSERT_FALSE(token);
  EXPECT_EQ(describe(token.error()), "not signed in");
  EXPECT_TRUE(google_.token_forms().empty());
}

// The fake does not accept this token, so its refusal must count as a sign-out: the token is
// cleared from the account and the store, and a new account is no longer signed in either.
TEST_F(RefreshTest, ARefusedRefreshTokenIsForgottenHereAndInTheStore) {
  ASSERT_TRUE(store_refresh_token(*new_account(), "revoked-elsewhere"));
  auto account = new_account();
  ASSERT_TRUE(is_signed_in(*account));
  auto token = run(refresh_access_token(account, true));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, GoogleErrorKind::NotSignedIn);
  EXPECT_FALSE(is_signed_in(*account));
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(is_signed_in(*new_account()));
}

TEST_F(RefreshTest, OtherFailuresChangeNothing) {
  google_.accept_refresh_token("rt-1");
  ASSERT_TRUE(store_refresh_token(*new_account(), "rt-1"));
  struct Case {
    const char* name;
    GoogleConfig config;
    std::string error_start;
  };
  // A wrong client secret draws a refusal that is not about the refresh token, so the token must
  // be kept.
  GoogleConfig wrong_secret = google_.config();
  wrong_secret.client_secret = "not-the-secret";
  GoogleConfig unreachable = google_.config();
  {
    testing::FakeHttpServer gone([](const testing::FakeRequest&) { return testing::FakeReply{}; });
    unreachable.endpoints.token = gone.url("/token");
  }
  const Case cases[] = {
      {"another refusal", wrong_secret, "Google said: invalid_client "},
      {"token endpoint unreachable", unreachable,
       "network error: request to " + unreachable.endpoints.token + " failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An account built from the case's config still reads "rt-1" from the shared store.
    auto account = google_account_new(c.config);
    auto token = run(refresh_access_token(account, false));
    ASSERT_FALSE(token);
    EXPECT_TRUE(describe(token.error()).starts_with(c.error_start)) << describe(token.error());
    // Neither failure's text may contain the refresh token.
    EXPECT_EQ(describe(token.error()).find("rt-1"), std::string::npos);
    EXPECT_EQ(account->refresh_token(), "rt-1");
    EXPECT_EQ(stored_token(), "rt-1");
  }
}

TEST_F(RefreshTest, ARotatedRefreshTokenReplacesTheHeldAndStoredOne) {
  google_.accept_refresh_token("rt-1");
  // With rotation on, each refresh reply carries a new refresh token, which must replace the old
  // one in memory and in the store.
  google_.change([](testing::FakeGoogle::Behaviour& b) { b.rotate_refresh_tokens = true; });
  ASSERT_TRUE(store_refresh_token(*new_account(), "rt-1"));
  auto account = new_account();
  ASSERT_TRUE(run(refresh_access_token(account, false)));
  auto rotated = account->refresh_token();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, "rt-1");
  EXPECT_EQ(stored_token(), rotated);

  // The old token is dead at Google; the next process still refreshes with the new one.
  auto later = new_account();
  // Passes only if the store now holds the rotated token.
  EXPECT_TRUE(run(refresh_access_token(later, false)));
}

TEST_F(RefreshTest, ARotatedTokenIsNeverStoredAgainAfterASignOut) {
  google_.accept_refresh_token("rt-1");
  google_.change([](testing::FakeGoogle::Behaviour& b) { b.rotate_refresh_tokens = true; });
  ASSERT_TRUE(store_refresh_token(*new_account(), "rt-1"));
  auto account = new_account();
  // Another use of the store is under way while the reply arrives: the rotated token's store
  // waits for it, and the person signs out meanwhile.
  std::promise<void> holding, release;
  // The holder keeps the store lock until `release` is set, so the refresh's write of the rotated
  // token has to wait.
  std::thread holder([&, released = release.get_future()] {
    account->with_store_lock([&] {
      holding.set_value();
      released.wait();
    });
  });
  // The refresh starts only once the lock is held, so its store step is sure to block.
  holding.get_future().wait();
  auto refreshed = start(refresh_access_token(account, false));
  auto held = [&] { return account->refresh_token(); };
  while (held() == std::optional<std::string>("rt-1")) std::this_thread::yield();
  ASSERT_TRUE(held());  // rotated in memory, its store waiting
  // The sign-out starts while the rotated token's store write is still waiting; the loop below
  // waits until it has cleared the held token.
  auto signed_out = start(sign_out(account));
  while (held()) std::this_thread::yield();
  // Releasing the lock lets both waiting writes proceed. The expected end state is an empty store,
  // so the rotated token must not be written after the sign-out.
  release.set_value();
  holder.join();
  (void)finish(refreshed);
  (void)finish(signed_out);
  EXPECT_FALSE(is_signed_in(*account));
  EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(RefreshTest, SignOutForgetsAtOnceAndRevokesWhenGoogleCanBeReached) {
  google_.accept_refresh_token("rt-1");
  ASSERT_TRUE(store_refresh_token(*new_account(), "rt-1"));
  auto account = new_account();
  ASSERT_TRUE(run(refresh_access_token(account, false)));
  ASSERT_TRUE(signed_in_identity(*account));

  ASSERT_TRUE(run(sign_out(account)));
  // The held refresh token is revoked exactly once.
  EXPECT_EQ(google_.revoked(), std::vector<std::string>{"rt-1"});
  EXPECT_FALSE(is_signed_in(*account));
  EXPECT_EQ(signed_in_identity(*account), std::nullopt);
  EXPECT_FALSE(has_drive_access(*account));
  EXPECT_EQ(stored_token(), std::nullopt);

  // Signed out already: nothing to revoke, nothing sent.
  EXPECT_TRUE(run(sign_out(account)));
  // Still one revocation after the second sign-out.
  EXPECT_EQ(google_.revoked().size(), 1u);
}

TEST_F(RefreshTest, SignOutWhileOfflineStillSignsOutHere) {
  // Only the revoke endpoint is unreachable; the store still works.
  GoogleConfig offline = google_.config();
  {
    testing::FakeHttpServer gone([](const testing::FakeRequest&) { return testing::FakeReply{}; });
    offline.endpoints.revoke = gone.url("/revoke");
  }
  ASSERT_TRUE(store_refresh_token(*google_account_new(offline), "rt-1"));
  auto account = google_account_new(offline);
  ASSERT_TRUE(is_signed_in(*account));
  auto done = run(sign_out(account));
  // A Network error is reported, yet the local sign-out must still happen and the error text must
  // not contain the token.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, GoogleErrorKind::Network);
  EXPECT_EQ(describe(done.error()).find("rt-1"), std::string::npos);
  EXPECT_FALSE(is_signed_in(*account));
  EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(RefreshTest, ASignOutWhileARefreshIsOutWins) {
  // A token endpoint that holds its answer until the sign-out is done.
  testing::ReplyGate gate;
  // pass() blocks the handler until the gate opens. The late reply carries a new refresh token
  // "rt-2", which must not survive the sign-out.
  testing::FakeHttpServer slow([&](const testing::FakeRequest&) {
    gate.pass();
    return testing::FakeReply{
        200, R"({"access_token":"late","expires_in":3600,"refresh_token":"rt-2"})", {}};
  });
  GoogleConfig config = google_.config();
  config.endpoints.token = slow.url("/token");
  ASSERT_TRUE(store_refresh_token(*google_account_new(config), "rt-1"));
  auto account = google_account_new(config);

  auto refreshed = start(refresh_access_token(account, false));
  // The refresh request is known to be at the server before the sign-out starts.
  ASSERT_TRUE(gate.reached());
  ASSERT_TRUE(run(sign_out(account)));
  gate.open();

  // The refresh, answered after the sign-out, must end as NotSignedIn and leave no session or
  // stored token.
  auto token = finish(refreshed);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, GoogleErrorKind::NotSignedIn);
  EXPECT_FALSE(is_signed_in(*account));
  EXPECT_FALSE(account->session());
  EXPECT_EQ(stored_token(), std::nullopt);
}

}  // namespace
}  // namespace velmora::google
