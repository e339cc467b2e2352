// The window's Google actions on the host's Google state: sign-in through a fake browser and a
// local fake of Google, sign-out with and without Google reachable, with the real (private)
// credential store.
#include <gtest/gtest.h>

#include "host/google_state.hpp"
#include "platform/credential_store.hpp"
#include "support/fake_browser.hpp"
#include "support/google_host.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::wait_until;

// Members are destroyed in reverse order, so the Google host (env) shuts down before the fake
// browser goes away.
struct GoogleActionsTest : ::testing::Test {
  FakeBrowser browser;  // first: $BROWSER is set before any thread starts
  testing::GoogleHost env;

  // A Google state as start-up builds it: the account reads the credential store.
  std::shared_ptr<GoogleState> built() {
    // Builds the state from the fake's configuration and hands the same shared state to env.host,
    // so the host and the test see one object.
    auto google = google_state_new(env.fake.config());
    env.host->google = google;
    return google;
  }
  // Sign-in and sign-out report their status asynchronously, so the text is polled through
  // wait_until instead of read once.
  static bool status_is(GoogleState& google, const std::string& text) {
    return wait_until([&] { return google_status(google) == text; });
  }
};

TEST_F(GoogleActionsTest, SignInRunsOnceAndReportsWhoIsSignedIn) {
  auto google = built();
  // A fresh fixture has an empty credential store, so there is no status yet and no sign-in.
  EXPECT_EQ(google_status(*google), std::nullopt);
  EXPECT_FALSE(google::is_signed_in(*google->account));

  start_sign_in(google, env.io.get_executor());
  // Busy and the browser status are set before start_sign_in returns, which is why both are
  // checked without waiting.
  EXPECT_TRUE(google_busy(*google));
  EXPECT_EQ(google_status(*google), "Finish signing in in your browser\u2026");
  // The address the fake browser was asked to open. It is asserted because it is dereferenced when
  // followed below.
  auto address = browser.next_address();
  ASSERT_TRUE(address);

  // A second click while the browser is open changes nothing, not even the status.
  set_google_status(*google, "marker");
  start_sign_in(google, env.io.get_executor());
  EXPECT_EQ(google_status(*google), "marker");
  // Waiting 300 ms for a second address shows that the repeated start opened no browser.
  EXPECT_FALSE(browser.next_address(300ms));

  // Following the address plays the user's consent against the fake Google. Status and busy change
  // only afterwards, so both are awaited.
  ASSERT_TRUE(FakeBrowser::follow(*address));
  ASSERT_TRUE(status_is(*google, "Signed in as Person@Example.com"))
      << google_status(*google).value_or("none");
  EXPECT_TRUE(wait_until([&] { return !google_busy(*google); }));
  EXPECT_TRUE(google::is_signed_in(*google->account));

  // The next start finds the sign-in in the store.
  auto next = google_state_new(env.fake.config());
  EXPECT_TRUE(google::is_signed_in(*next->account));
}

TEST_F(GoogleActionsTest, SignInWithoutDriveOrDeclinedSaysSo) {
  auto google = built();
  // With Drive not granted, sign-in still succeeds, but the status warns that invite emails are
  // off.
  env.fake.change([](auto& b) { b.grant_drive = false; });
  start_sign_in(google, env.io.get_executor());
  ASSERT_TRUE(FakeBrowser::follow(*browser.next_address()));
  EXPECT_TRUE(
      status_is(*google, "Signed in, but Drive access wasn't allowed, so invite emails are off."))
      << google_status(*google).value_or("none");
  ASSERT_TRUE(wait_until([&] { return !google_busy(*google); }));

  // A denied consent surfaces the fake's access_denied error verbatim in the status.
  env.fake.change([](auto& b) { b.consent = testing::Consent::Deny; });
  start_sign_in(google, env.io.get_executor());
  ASSERT_TRUE(FakeBrowser::follow(*browser.next_address()));
  EXPECT_TRUE(status_is(*google, "Sign-in failed: sign-in was cancelled or failed: access_denied"))
      << google_status(*google).value_or("none");
  EXPECT_TRUE(wait_until([&] { return !google_busy(*google); }));
}

TEST_F(GoogleActionsTest, ABrowserThatNeverComesBackEndsTheSignInAndClearsBusy) {
  auto google = built();
  // No address is followed here, so only the 1-second limit can end the sign-in; the status names
  // that limit.
  google->sign_in_settings.answer_time_limit = 1s;
  start_sign_in(google, env.io.get_executor());
  EXPECT_TRUE(status_is(*google,
                        "Sign-in failed: sign-in was cancelled or failed: no answer from the "
                        "browser within 1 second"))
      << google_status(*google).value_or("none");
  EXPECT_TRUE(wait_until([&] { return !google_busy(*google); }));
}

TEST_F(GoogleActionsTest, SignOutForgetsHereAndTellsGoogleWhenItCan) {
  auto google = built();
  start_sign_in(google, env.io.get_executor());
  ASSERT_TRUE(FakeBrowser::follow(*browser.next_address()));
  ASSERT_TRUE(
      wait_until([&] { return google::is_signed_in(*google->account) && !google_busy(*google); }));
  // The token is read before sign-out, because sign-out clears it from the account.
  auto token = google->account->refresh_token();

  start_sign_out(google, env.io.get_executor());
  EXPECT_TRUE(status_is(*google, "Signed out"));
  EXPECT_FALSE(google::is_signed_in(*google->account));
  // Google must have been told exactly once, with exactly that token.
  EXPECT_EQ(env.fake.revoked(), std::vector<std::string>{*token});
  EXPECT_FALSE(google::is_signed_in(*google_state_new(env.fake.config())->account));
}

TEST_F(GoogleActionsTest, SignOutWhileGoogleCantBeReachedStillSignsOutHere) {
  auto config = env.fake.config();
  {
    // The server is destroyed when the scope ends, so its revoke URL points at a port nothing
    // listens on and the request fails with a network error.
    testing::FakeHttpServer closed(
        [](const testing::FakeRequest&) { return testing::FakeReply{}; });
    config.endpoints.revoke = closed.url("/revoke");
  }
  auto google = google_state_new(config);
  // The token is stored directly, without a browser. The state is then rebuilt so that the account
  // picks it up from the store.
  ASSERT_TRUE(google::store_refresh_token(*google->account, "stored-token"));
  google = google_state_new(config);
  ASSERT_TRUE(google::is_signed_in(*google->account));
  start_sign_out(google, env.io.get_executor());
  // Any status is awaited, because the exact text carries network error detail that varies.
  ASSERT_TRUE(wait_until([&] { return google_status(*google).has_value(); }));
  EXPECT_TRUE(google_status(*google)->starts_with(
      "Signed out here, but Google couldn't be told: network error: "))
      << *google_status(*google);
  EXPECT_EQ(google_status(*google)->find("stored-token"), std::string::npos);
  EXPECT_FALSE(google::is_signed_in(*google->account));
}

}  // namespace
}  // namespace velmora
