// The window's Google block as data, and its e-mail invite action, over a host Google state
// whose endpoints are a local fake of Google.
#include "ui/google_row.hpp"

#include <gtest/gtest.h>

#include "google/token_reply.hpp"
#include "support/google_host.hpp"
#include "support/token_minter.hpp"
#include "ui/host_actions.hpp"

namespace velmora::ui {
namespace {

// HostApp wraps the same host state that GoogleHost creates, so the view functions read whatever
// make_google and the tests change.
struct GoogleRowTest : ::testing::Test, testing::GoogleHost {
  HostApp app{host, {}, {}, {}};
};

// Before make_google there is no Google block and no join page.
TEST_F(GoogleRowTest, HiddenWithoutGoogleState) {
  EXPECT_FALSE(google_view(app));
  EXPECT_FALSE(web_join_page(*host));
}

// The view copies the state as it stands. begin_sign_in makes it busy, and the status text is
// passed through. require_google follows the settings, and invite_email follows the app's field.
TEST_F(GoogleRowTest, ShowsTheSignInStateBusyFlagStatusAndSwitch) {
  make_google(false);
  auto signed_out = google_view(app);
  ASSERT_TRUE(signed_out);
  EXPECT_FALSE(signed_out->signed_in);
  EXPECT_FALSE(signed_out->busy);
  EXPECT_EQ(signed_out->status, std::nullopt);

  ASSERT_TRUE(begin_sign_in(*google));
  set_google_status(*google, "Finish signing in in your browser\u2026");
  host->edit_settings([](HostSettings& settings) { settings.require_google_online = true; });
  app.invite_email = "typed";
  auto waiting = google_view(app);
  EXPECT_TRUE(waiting->busy);
  EXPECT_EQ(waiting->status, "Finish signing in in your browser\u2026");
  EXPECT_TRUE(waiting->require_google);
  EXPECT_EQ(waiting->invite_email, "typed");

  // Signed in: the e-mail of the session's ID token.
  google->account->replace_refresh_token("refresh-host");
  google::GoogleSession session;
  session.access_token = "access-1";
  session.expires_at = google::unix_now() + 3600;
  session.id_token = testing::unsigned_token(R"({"email":"ann@example.com","exp":)" +
                                             std::to_string(google::unix_now() + 3600) + "}");
  google->account->replace_session(session);
  auto signed_in = google_view(app);
  EXPECT_TRUE(signed_in->signed_in);
  EXPECT_EQ(signed_in->signed_in_line, "Signed in as ann@example.com");
}

// With a join page and a LAN address, the link to copy is the page followed by a fragment after #.
TEST_F(GoogleRowTest, AJoinPageMakesTheCopiedLinkTheWebLink) {
  make_google(false, testing::drive_scopes, "https://join.example.com/v");
  testing::set_lan_addresses(*host, {"10.0.0.5:47777"});
  EXPECT_EQ(web_join_page(*host), "https://join.example.com/v");
  auto view = host_view(app, Clock::now());
  EXPECT_TRUE(view.invite.copy_text.starts_with("https://join.example.com/v#"))
      << view.invite.copy_text;
}

// Signed out, sending still admits the trimmed, lowered address and empties the field; the status
// arrives later, so it is polled.
TEST_F(GoogleRowTest, InviteSendsTheTypedTextAndEmptiesTheField) {
  make_google(false);
  apply_host_action(app, act::EditInviteEmail{" Bo@Example.com "}, Clock::now(), {});
  apply_host_action(app, act::SendInviteEmail{}, Clock::now(), {});
  EXPECT_EQ(app.invite_email, "");
  EXPECT_TRUE(policy_snapshot(*host->relay).allow.contains("bo@example.com"));
  EXPECT_TRUE(testing::wait_until([&] {
    return google_status(*google) ==
           "bo@example.com is allowed in. Sign in with Google (Drive) to email them, or send the "
           "link yourself.";
  }));
}

}  // namespace
}  // namespace velmora::ui
