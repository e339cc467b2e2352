// Google from the editor on the network handle: sign-in through a fake browser and a local fake
// of Google, the refresh at start of a stored sign-in, sign-out, and a join that goes on without
// Google, with the real (private) credential store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "net/net_handle.hpp"
#include "platform/credential_store.hpp"
#include "support/fake_browser.hpp"
#include "support/fake_google.hpp"
#include "support/net_harness.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::NetClient;
using testing::wait_until;

bool is_google(const NetEvent& event) {
  return std::holds_alternative<net_event::Google>(event);
}

std::size_t google_events(const NetClient& client) {
  return static_cast<std::size_t>(
      std::count_if(client.events.begin(), client.events.end(), is_google));
}

struct NetGoogleTest : ::testing::Test {
  FakeBrowser browser;  // first: $BROWSER is set before any thread starts
  testing::TempDir root;
  testing::FakeGoogle fake{"1-editor" + std::string(google::installed_client_id_suffix),
                           "client-secret"};

  // google.json naming the fake, as VELMORA_GOOGLE_CONFIG.
  void configure(const google::GoogleConfig& config) {
    const auto& e = config.endpoints;
    nlohmann::json file = {{"client_id", config.client_id},
                           {"client_secret", config.client_secret},
                           {"api_key", config.api_key},
                           {"endpoints",
                            {{"auth", e.auth},
                             {"token", e.token},
                             {"revoke", e.revoke},
                             {"certs", e.certs},
                             {"drive", e.drive},
                             {"drive_upload", e.drive_upload}}}};
    const auto path = root.path() / "google.json";
    std::ofstream(path) << file.dump();
    ::setenv("VELMORA_GOOGLE_CONFIG", path.c_str(), 1);
  }
  NetGoogleTest() { configure(fake.config()); }
  ~NetGoogleTest() override { ::unsetenv("VELMORA_GOOGLE_CONFIG"); }

  std::unique_ptr<NetClient> client() {
    return std::make_unique<NetClient>(testing::test_settings(root.path() / "editor"));
  }
  // Waits until the handle's state satisfies `ok`, pumping its events. The state can be seen
  // before the "google" event that tells of it is taken: whoever then counts events waits for
  // the event instead.
  static bool state_is(NetClient& client, const std::function<bool(const GoogleInfo&)>& ok) {
    return wait_until([&] {
      client.pump();
      return ok(google_state(*client.handle));
    });
  }
};

TEST_F(NetGoogleTest, SignInRunsOnceWithoutDriveAndReportsTheEmail) {
  auto c = client();
  EXPECT_TRUE(google_available(*c->handle));
  GoogleInfo start = google_state(*c->handle);
  EXPECT_FALSE(start.signed_in);
  EXPECT_EQ(start.email, "");

  google_sign_in(*c->handle);
  c->pump();
  EXPECT_EQ(google_events(*c), 1u);
  GoogleInfo waiting = google_state(*c->handle);
  EXPECT_TRUE(waiting.busy);
  EXPECT_EQ(waiting.note, "Finish signing in in your browser...");
  auto address = browser.next_address();
  ASSERT_TRUE(address);
  EXPECT_NE(address->find("scope=openid%20email%20profile&"), std::string::npos) << *address;

  // A second request while the browser is open starts nothing and tells nothing.
  google_sign_in(*c->handle);
  c->pump();
  EXPECT_EQ(google_events(*c), 1u);
  EXPECT_FALSE(browser.next_address(300ms));

  // The end of the sign-in is told by a "google" event queued together with the state it
  // ends in: wait for the event, not the state, or the event may still be on its way.
  const std::size_t asked = c->events.size();
  ASSERT_TRUE(FakeBrowser::follow(*address));
  ASSERT_TRUE(c->wait_event(is_google, asked));
  GoogleInfo done = google_state(*c->handle);
  EXPECT_FALSE(done.busy);
  EXPECT_TRUE(done.signed_in);
  EXPECT_EQ(done.email, "Person@Example.com");
  EXPECT_EQ(done.note, "");
  EXPECT_EQ(google_events(*c), 2u);
}

TEST_F(NetGoogleTest, ACancelledSignInSaysSoAndIsNoLongerBusy) {
  fake.change([](auto& b) { b.consent = testing::Consent::Deny; });
  auto c = client();
  google_sign_in(*c->handle);
  ASSERT_TRUE(FakeBrowser::follow(*browser.next_address()));
  ASSERT_TRUE(state_is(*c, [](const GoogleInfo& g) { return !g.busy; }));
  GoogleInfo info = google_state(*c->handle);
  EXPECT_EQ(info.note, "Sign-in failed: sign-in was cancelled or failed: access_denied");
  EXPECT_FALSE(info.signed_in);
}

TEST_F(NetGoogleTest, AStoredSignInIsRefreshedAtStartOrNeedsRenewing) {
  auto account = google::google_account_new(fake.config());
  ASSERT_TRUE(google::store_refresh_token(*account, "stored-token"));

  // Google accepts it: signed in once the stored sign-in is read (off the editor's thread, told
  // by a "google" event), the e-mail once the refresh is done.
  fake.accept_refresh_token("stored-token");
  {
    auto c = client();
    auto read = c->wait_event(is_google);
    ASSERT_TRUE(read);
    EXPECT_TRUE(google_state(*c->handle).signed_in);
    // The e-mail shows as soon as Google answers, before the refresh's event is queued.
    ASSERT_TRUE(c->wait_event(is_google, *read + 1));
    GoogleInfo info = google_state(*c->handle);
    EXPECT_EQ(info.email, "Person@Example.com");
    EXPECT_EQ(info.note, "");
    EXPECT_EQ(google_events(*c), 2u);
  }

  // Google refuses it: signed out, with a note that says why.
  ASSERT_TRUE(google::store_refresh_token(*account, "refused-token"));
  auto c = client();
  ASSERT_TRUE(state_is(*c, [](const GoogleInfo& g) { return !g.note.empty(); }));
  GoogleInfo info = google_state(*c->handle);
  EXPECT_FALSE(info.signed_in);
  EXPECT_EQ(info.note, "Google sign-in needs renewing: not signed in");
}

TEST_F(NetGoogleTest, SignOutForgetsHereEvenWhenGoogleCantBeTold) {
  auto c = client();
  google_sign_in(*c->handle);
  c->pump();
  const std::size_t asked = c->events.size();
  ASSERT_TRUE(FakeBrowser::follow(*browser.next_address()));
  auto signed_in = c->wait_event(is_google, asked);
  ASSERT_TRUE(signed_in);
  GoogleInfo before = google_state(*c->handle);
  ASSERT_TRUE(before.signed_in && !before.busy);
  google_sign_out(*c->handle);
  // Signed out here at once; the note (none when Google was told) comes with the event.
  ASSERT_TRUE(c->wait_event(is_google, *signed_in + 1));
  EXPECT_FALSE(google_state(*c->handle).signed_in);
  EXPECT_EQ(fake.revoked().size(), 1u);
  EXPECT_EQ(google_state(*c->handle).note, "");

  // With the revocation address unreachable the sign-out still takes effect here.
  auto config = fake.config();
  {
    testing::FakeHttpServer closed(
        [](const testing::FakeRequest&) { return testing::FakeReply{}; });
    config.endpoints.revoke = closed.url("/revoke");
  }
  configure(config);
  fake.accept_refresh_token("stored-token");
  ASSERT_TRUE(google::store_refresh_token(*google::google_account_new(config), "stored-token"));
  auto second = client();
  // The refresh at start is done.
  ASSERT_TRUE(state_is(*second, [](const GoogleInfo& g) { return !g.email.empty(); }));
  EXPECT_TRUE(google_state(*second->handle).signed_in);
  google_sign_out(*second->handle);
  ASSERT_TRUE(
      state_is(*second, [](const GoogleInfo& g) { return !g.note.empty() && !g.signed_in; }));
  EXPECT_TRUE(
      google_state(*second->handle)
          .note.starts_with("Signed out here, but Google couldn't be told: network error: "))
      << google_state(*second->handle).note;
}

TEST_F(NetGoogleTest, ASignOutDuringTheRefreshAtStartKeepsItsOwnNote) {
  // Google refuses the stored token, but only after the person signed out: the refusal is no
  // news to them and must not replace the sign-out's note.
  testing::ReplyGate gate;
  testing::FakeHttpServer slow([&](const testing::FakeRequest&) {
    gate.pass();
    return testing::FakeReply{400, R"({"error":"invalid_grant"})", {}};
  });
  auto config = fake.config();
  config.endpoints.token = slow.url("/token");
  configure(config);
  ASSERT_TRUE(google::store_refresh_token(*google::google_account_new(config), "old"));
  auto c = client();
  ASSERT_TRUE(gate.reached());
  ASSERT_TRUE(c->wait_event(is_google));  // the stored sign-in was read
  const std::size_t from = c->events.size();
  google_sign_out(*c->handle);
  auto signed_out = c->wait_event(is_google, from);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(google_state(*c->handle).note, "");
  gate.open();
  ASSERT_TRUE(c->wait_event(is_google, *signed_out + 1));  // the refresh's
  GoogleInfo info = google_state(*c->handle);
  EXPECT_FALSE(info.signed_in);
  EXPECT_EQ(info.note, "");
}

TEST_F(NetGoogleTest, AJoinWithGoogleGoesOnWithoutATokenWhenGoogleCantBeReached) {
  auto config = fake.config();
  {
    testing::FakeHttpServer closed(
        [](const testing::FakeRequest&) { return testing::FakeReply{}; });
    config.endpoints.token = closed.url("/token");
  }
  configure(config);
  ASSERT_TRUE(google::store_refresh_token(*google::google_account_new(config), "stored-token"));
  auto c = client();
  ASSERT_TRUE(state_is(*c, [](const GoogleInfo& g) { return !g.note.empty(); }));
  EXPECT_TRUE(
      google_state(*c->handle).note.starts_with("Google sign-in needs renewing: network error: "));
  ASSERT_EQ(join_addr(*c->handle, "127.0.0.1:1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                      "Ann", true),
            std::nullopt);
  ASSERT_TRUE(c->wait_status(SessionState::Disconnected));
  auto lines = c->statuses();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("connecting: Joining without Google (network error: "))
      << lines[1];
}

// Starts and releases a handle while the credential store takes connections and never says a
// word; exits 0 when neither held the calling (editor) thread for half the store's own limit.
[[noreturn]] void start_and_release_with_a_silent_store(const fs::path& root) {
  const std::string path = (root / "silent-bus").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0) {
    std::_Exit(3);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  const auto limit = platform::credential_time_limit / 2;
  const auto began = std::chrono::steady_clock::now();
  auto handle = start_networking(testing::test_settings(root / "editor"));
  if (!handle) std::_Exit(2);
  const GoogleInfo info = google_state(**handle);
  const auto started = std::chrono::steady_clock::now() - began;
  release_networking(std::move(*handle));
  const auto released = std::chrono::steady_clock::now() - began;
  auto ms = [](auto span) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  };
  std::fprintf(stderr, "started in %lld ms, released in %lld ms\n", ms(started), ms(released));
  std::_Exit(!info.signed_in && started < limit && released < limit ? 0 : 1);
}

TEST_F(NetGoogleTest, ACredentialStoreThatNeverAnswersHoldsUpNeitherTheEditorNorTheRelease) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_and_release_with_a_silent_store(root.path()), ::testing::ExitedWithCode(0),
              "started in");
}
}  // namespace
}  // namespace velmora
