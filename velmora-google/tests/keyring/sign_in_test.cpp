/*
 * Checks the interactive sign_in flow end to end. The harness's fake browser receives the address
 * sign_in opens; following it makes the fake Google answer on the flow's loopback listener, and
 * finish() collects the result. The tests cover the exact parameters of the authorization request
 * and the code exchange, the known account given as a login hint, declined or forged answers, a
 * browser that preconnects or sends its request in pieces, timeouts and a browser that cannot
 * start. They also cover a failing token endpoint or keychain, either of which must leave the
 * account as it was.
 */
#include "google/sign_in.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <regex>

#include "support/google_harness.hpp"

namespace velmora::google {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::GoogleHarness;
using testing::RawClient;

using SignInTest = GoogleHarness;

// Keeps the keys in order, so a test checks both which fields were sent and their order; values
// are checked separately with form_value.
std::vector<std::string> keys_of(const FormPairs& pairs) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : pairs) keys.push_back(key);
  return keys;
}

TEST_F(SignInTest, SignsInWithPkceAndKeepsTheTokens) {
  auto account = new_account();
  EXPECT_FALSE(is_signed_in(*account));
  EXPECT_EQ(signed_in_identity(*account), std::nullopt);
  // start() keeps sign_in in flight, since it waits for the browser's answer.
  auto signing = start(sign_in(account, true));

  auto address = browser_.next_address();
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->starts_with(google_.url("/auth?client_id=")));
  // The page returned is the loopback listener's answer, as its text shows.
  auto page = FakeBrowser::follow(*address);
  ASSERT_TRUE(page) << describe(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("You're signed in to Velmora. You can close this tab."),
            std::string::npos);
  auto signed_in = finish(signing);
  ASSERT_TRUE(signed_in) << describe(signed_in.error());

  // The authorization request, as the consent page saw it.
  auto asked = google_.last_authorization();
  // The authorization parameters in their exact order.
  EXPECT_EQ(keys_of(asked),
            (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                      "code_challenge", "code_challenge_method", "state",
                                      "access_type", "include_granted_scopes", "prompt"}));
  std::string redirect = testing::form_value(asked, "redirect_uri");
  // A loopback IP with the listener's port and no path.
  EXPECT_TRUE(std::regex_match(redirect, std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << redirect;
  EXPECT_EQ(testing::form_value(asked, "scope"), sign_in_scope(true));
  // An S256 challenge is the base64url form of a 32-byte SHA-256 digest without padding: ceil(32 ×
  // 4 / 3) = 43 characters.
  EXPECT_EQ(testing::form_value(asked, "code_challenge").size(), 43u);
  EXPECT_EQ(testing::form_value(asked, "code_challenge_method"), "S256");
  // The state must be 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(testing::form_value(asked, "state"), std::regex("[0-9a-f]{32}")));

  // The code exchange: the fake checked the verifier against the challenge before answering.
  auto forms = google_.token_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(keys_of(forms[0]),
            (std::vector<std::string>{"code", "client_id", "client_secret", "redirect_uri",
                                      "grant_type", "code_verifier"}));
  // The exchange must repeat the exact redirect_uri of the authorization request.
  EXPECT_EQ(testing::form_value(forms[0], "redirect_uri"), redirect);
  EXPECT_EQ(testing::form_value(forms[0], "grant_type"), "authorization_code");
  // 43 characters, the shortest verifier PKCE allows.
  EXPECT_EQ(testing::form_value(forms[0], "code_verifier").size(), 43u);

  EXPECT_TRUE(is_signed_in(*account));
  EXPECT_TRUE(has_drive_access(*account));
  ASSERT_TRUE(signed_in_identity(*account));
  EXPECT_EQ(signed_in_identity(*account)->email, "Person@Example.com");
  auto refresh = account->refresh_token();
  ASSERT_TRUE(refresh);
  EXPECT_EQ(stored_token(), refresh);

  // The next process finds the sign-in in the store, before any network work.
  auto later = new_account();
  EXPECT_TRUE(is_signed_in(*later));
  EXPECT_EQ(later->refresh_token(), refresh);
  // The identity comes from an ID token, so a process that has only read the store has none yet.
  EXPECT_EQ(signed_in_identity(*later), std::nullopt);
}

TEST_F(SignInTest, ASecondSignInHintsTheKnownAccountAndMayLackDrive) {
  auto account = new_account();
  auto first = start(sign_in(account, true));
  ASSERT_TRUE(FakeBrowser::follow(*browser_.next_address()));
  ASSERT_TRUE(finish(first));

  // In this round the fake grants no Drive access and hands out no refresh token.
  google_.change([](testing::FakeGoogle::Behaviour& b) {
    b.grant_drive = false;
    b.hand_out_refresh_token = false;
  });
  auto before = account->refresh_token();
  // false leaves Drive out of the requested scope, as checked below.
  auto second = start(sign_in(account, false));
  auto address = browser_.next_address();
  ASSERT_TRUE(address);
  // The hint is the email learned in the first sign-in, with "@" percent-encoded, placed after
  // prompt=consent.
  EXPECT_TRUE(address->ends_with("&prompt=consent&login_hint=Person%40Example.com")) << *address;
  ASSERT_TRUE(FakeBrowser::follow(*address));
  ASSERT_TRUE(finish(second));
  EXPECT_EQ(testing::form_value(google_.last_authorization(), "scope"), "openid email profile");
  EXPECT_FALSE(has_drive_access(*account));
  // A reply without a refresh token keeps the one held and stored before.
  EXPECT_EQ(account->refresh_token(), before);
  EXPECT_EQ(stored_token(), before);
}

TEST_F(SignInTest, EndsWithoutTokensWhenThePersonDeclinesOrTheStateIsWrong) {
  struct Case {
    const char* name;
    testing::Consent consent;
    std::string page;
    std::string error;
  };
  const Case cases[] = {
      {"declined", testing::Consent::Deny, "Sign-in was cancelled. You can close this tab.",
       "sign-in was cancelled or failed: access_denied"},
      {"error and code", testing::Consent::ErrorAndCode,
       "Sign-in was cancelled. You can close this tab.",
       "sign-in was cancelled or failed: access_denied"},
      {"state mismatch", testing::Consent::WrongState,
       "This sign-in link is not valid. Please try again from Velmora.",
       "sign-in was cancelled or failed: state mismatch"},
  };
  // One account serves all cases, so the checks after the loop show that no case left tokens
  // behind.
  auto account = new_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.change([&](testing::FakeGoogle::Behaviour& b) { b.consent = c.consent; });
    auto signing = start(sign_in(account, true));
    auto page = FakeBrowser::follow(*browser_.next_address());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(c.page), std::string::npos) << page->body;
    auto result = finish(signing);
    ASSERT_FALSE(result);
    EXPECT_EQ(describe(result.error()), c.error);
  }
  // No case may reach the code exchange.
  EXPECT_TRUE(google_.token_forms().empty());
  EXPECT_FALSE(is_signed_in(*account));
  EXPECT_EQ(account->session(), std::nullopt);
  EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(SignInTest, ABrowserThatPreconnectsAndSendsItsRequestInPiecesStillSignsIn) {
  auto account = new_account();
  SignInSettings settings;
  // A short read limit lets the silent early connection be dropped within the test.
  settings.redirect.read_time_limit = 500ms;
  auto signing = start(sign_in(account, true, settings));
  auto address = browser_.next_address();
  ASSERT_TRUE(address);
  // The test plays the browser with raw sockets on the loopback address the fake would redirect
  // to.
  std::string back = FakeBrowser::redirect_target(*address);
  ASSERT_TRUE(back.starts_with("http://127.0.0.1:")) << back;

  RawClient preconnect(testing::port_of(back));  // opened early and never used
  RawClient icon(testing::port_of(back));
  // The icon request is answered with 404 without ending the wait.
  icon.send_in_pieces("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(icon.read_all().starts_with("HTTP/1.1 404 Error\r\n"));
  std::this_thread::sleep_for(700ms);  // the early connection's read limit passes
  RawClient redirect(testing::port_of(back));
  // Five pieces 60 ms apart must still be read as one request.
  redirect.send_in_pieces(
      "GET " + testing::target_of(back) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5, 60ms);
  EXPECT_TRUE(redirect.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  auto result = finish(signing);
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_TRUE(is_signed_in(*account));
}

TEST_F(SignInTest, GivesUpWhenTheBrowserNeverComesBack) {
  auto account = new_account();
  SignInSettings settings;
  // A 1 s limit; the check below allows 5 s so that an ignored limit would show.
  settings.answer_time_limit = 1s;
  auto began = std::chrono::steady_clock::now();
  auto result = run(sign_in(account, true, settings));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(describe(result.error()),
            "sign-in was cancelled or failed: no answer from the browser within 1 second");
  // The loopback page is gone with the wait.
  std::string back = FakeBrowser::redirect_target(*browser_.next_address());
  // Connecting must fail because the listener was closed when the wait ended.
  EXPECT_THROW(RawClient{testing::port_of(back)}, boost::system::system_error);
}

TEST_F(SignInTest, LogsTheAddressWhenNoBrowserStartsAndTheAddressStillWorks) {
  // A ring buffer of the last 16 lines captures the default logger's output so the test can read
  // the logged address.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  ::setenv("BROWSER", "/nonexistent/browser", 1);
  auto account = new_account();
  auto signing = start(sign_in(account, false));
  const std::string lead = "open this address to sign in: ";
  std::string address;
  // Polls for up to 500 × 10 ms = 5 s for the address line.
  for (int i = 0; i < 500 && address.empty(); ++i) {
    for (const auto& line : sink->last_raw()) {
      std::string text(line.payload.begin(), line.payload.end());
      if (text.starts_with(lead)) address = text.substr(lead.size());
    }
    std::this_thread::sleep_for(10ms);
  }
  // The previous logger is restored before the asserts, so a failing ASSERT cannot leave the test
  // logger installed.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(address.starts_with(google_.url("/auth?"))) << address;
  ASSERT_TRUE(FakeBrowser::follow(address));
  auto result = finish(signing);
  EXPECT_TRUE(result) << describe(result.error());
}

TEST_F(SignInTest, AFailedCodeExchangeNamesNeitherCodeNorSecret) {
  auto config = google_.config();
  {
    // The server is destroyed at the end of the block, so the code exchange cannot reach its URL.
    testing::FakeHttpServer gone([](const testing::FakeRequest&) { return testing::FakeReply{}; });
    config.endpoints.token = gone.url("/token");
  }
  auto account = google_account_new(config);
  auto signing = start(sign_in(account, true));
  ASSERT_TRUE(FakeBrowser::follow(*browser_.next_address()));
  auto result = finish(signing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GoogleErrorKind::Network);
  std::string text = describe(result.error());
  EXPECT_TRUE(text.starts_with("network error: request to " + config.endpoints.token)) << text;
  // The text must contain neither the "code-" fragment nor the harness's client secret.
  EXPECT_EQ(text.find("code-"), std::string::npos) << text;
  EXPECT_EQ(text.find("client-secret"), std::string::npos) << text;
  EXPECT_FALSE(is_signed_in(*account));
}

TEST_F(SignInTest, AStoreThatCantTakeTheTokenLeavesTheAccountAsItWas) {
  // The threadsafe style starts the child afresh, so the environment change below applies to a new
  // process and its first store connection.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process whose session bus can't be reached: the store's connection is made once
  // per process.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
        auto account = new_account();
        auto signing = start(sign_in(account, true));
        auto followed = FakeBrowser::follow(*browser_.next_address());
        auto result = finish(signing);
        bool unchanged = !is_signed_in(*account) && !account->session();
        if (!followed || result || !unchanged) std::_Exit(1);
        std::fprintf(stderr, "%s\n", describe(result.error()).c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "couldn't use the system keychain: .+");
}

}  // namespace
}  // namespace velmora::google
