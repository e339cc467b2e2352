// E-mail invites: the address check, the admission, and the Drive share with its message,
// against a local fake of Google.
#include "host/email_invite.hpp"

#include <gtest/gtest.h>

#include "host/host_files.hpp"
#include "support/google_host.hpp"

namespace velmora {
namespace {

using testing::wait_until;

// Each typed text maps to the address that gets used, or to nullopt when it is refused. White
// space around it is trimmed and the whole text lowered. Any of these refuse it: white space or
// control characters inside, bytes that aren't UTF-8, no at sign, or nothing but blanks.
TEST(NormaliseInviteEmail, TrimsLowersAndRefusesWhatIsntAnAddress) {
  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {"mixed case with spaces around", "  Ann@Example.COM \t", "ann@example.com"},
      {"non-ASCII lowered in full", "\xC3\x89va@Example.fr", "\xC3\xA9va@example.fr"},
      {"no at sign", "ann.example.com", std::nullopt},
      {"a space inside", "ann @example.com", std::nullopt},
      // As written only U+0020 was refused; other white space and control characters were let
      // through into the allowed list and the settings file.
      {"a tab inside", "ann\t@example.com", std::nullopt},
      {"a no-break space inside", "ann\xC2\xA0@example.com", std::nullopt},
      {"a line break inside", "ann@exa\nmple.com", std::nullopt},
      {"a control character", "ann@example.com\x01", std::nullopt},
      {"a C1 control character", "ann@example.com\xC2\x85x", std::nullopt},
      {"not UTF-8", "ann\xFF@example.com", std::nullopt},
      {"blank", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalise_invite_email(c.typed), c.email);
  }
}

// GoogleHost supplies host, google, fake, make_google and log_lines, as they are used below.
struct EmailInviteTest : ::testing::Test, testing::GoogleHost {
  std::optional<std::string> status() { return google_status(*google); }
  // The Drive part of an invite may finish after invite_by_email returns, so the status is polled
  // with wait_until instead of being read once.
  bool status_is(const std::string& text) {
    return wait_until([&] { return status() == text; });
  }
  bool allowed(const std::string& email) {
    return policy_snapshot(*host->relay).allow.contains(email);
  }
  // Gives an emailed invite what it uses: the Drive file file-1, a LAN address so that an invite
  // link exists, and settings whose pointer_id names that file.
  void with_file_and_lan() {
    fake.with_drive([](testing::FakeDrive& d) { return d.files["file-1"].metadata = "x"; });
    testing::set_lan_addresses(*host, {"10.0.0.5:47777"});
    host->edit_settings([](HostSettings& settings) { settings.pointer_id = "file-1"; });
  }
  std::vector<testing::FakePermission> permissions() {
    return fake.with_drive([](testing::FakeDrive& d) { return d.permission_requests; });
  }
};

// With a null Google state the trimmed, lowered address is still admitted, saved and logged once;
// text that isn't an address adds nothing.
TEST_F(EmailInviteTest, WithoutGoogleTheAddressIsAdmittedSavedAndLoggedOnly) {
  invite_by_email(nullptr, host, "  Bo@Example.com ");
  EXPECT_TRUE(allowed("bo@example.com"));
  auto saved = parse_session_file(testing::saved_settings_text(*host).value_or("")).value();
  EXPECT_EQ(saved.allow, (std::set<std::string>{"bo@example.com"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"bo@example.com can now join without asking"}));
  invite_by_email(nullptr, host, "not an address");
  EXPECT_EQ(policy_snapshot(*host->relay).allow.size(), 1u);
  // A fixed wait, so that a request sent in the background would have arrived before the check
  // that none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fake.requests().empty());
}

// The refusal is already in the status when invite_by_email returns, so it is read at once without
// polling.
TEST_F(EmailInviteTest, ATextThatIsntAnAddressChangesNothing) {
  make_google();
  invite_by_email(google, host, "bo example.com");
  EXPECT_EQ(status(), "That doesn't look like an email address.");
  EXPECT_TRUE(policy_snapshot(*host->relay).allow.empty());
  EXPECT_TRUE(log_lines().empty());
}

// Signed out, the address is admitted at once and the status says what is missing. Once a Drive
// file is known, the status asks only for sign-in. No file is shared in either case.
TEST_F(EmailInviteTest, SignedOutTheStatusSaysWhatIsMissing) {
  make_google(false);
  invite_by_email(google, host, "bo@example.com");
  EXPECT_TRUE(status_is(
      "bo@example.com is allowed in. Sign in with Google (Drive) to email them, or send the link "
      "yourself."));
  EXPECT_TRUE(allowed("bo@example.com"));

  with_file_and_lan();  // a file from an earlier run is known
  invite_by_email(google, host, "cy@example.com");
  EXPECT_TRUE(
      status_is("cy@example.com is allowed in. Sign in with Google to email them the link."));
  EXPECT_TRUE(permissions().empty());
}

// Scopes without Drive give the same outcome as being signed out with a known file.
TEST_F(EmailInviteTest, WithoutDriveAccessTheLinkIsntEmailed) {
  make_google(true, "openid email profile");
  with_file_and_lan();
  invite_by_email(google, host, "bo@example.com");
  EXPECT_TRUE(
      status_is("bo@example.com is allowed in. Sign in with Google to email them the link."));
  EXPECT_TRUE(permissions().empty());
}

// Expects one reader permission on file-1 for the lowered address, with the message
// percent-encoded into the query.
TEST_F(EmailInviteTest, SharesTheFileWithTheMessageCarryingTheAppLink) {
  make_google();
  with_file_and_lan();
  invite_by_email(google, host, "Bo@Example.com");
  ASSERT_TRUE(status_is("Invite emailed to bo@example.com")) << status().value_or("none");
  auto asked = permissions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].file_id, "file-1");
  EXPECT_EQ(
      asked[0].body,
      nlohmann::json({{"type", "user"}, {"role", "reader"}, {"emailAddress", "bo@example.com"}}));
  // Rebuilt from the current link, so it matches what was sent only while the secret is unchanged.
  std::string message = invite_email_message("Game", *invite_link(*host));
  EXPECT_EQ(message,
            "You're invited to the Godot session \"Game\". With the Velmora plugin installed, open "
            "this link: " +
                *invite_link(*host));
  EXPECT_EQ(asked[0].query,
            "sendNotificationEmail=true&emailMessage=" + google::percent_encode(message));
  EXPECT_TRUE(allowed("bo@example.com"));
}

// The third make_google argument is the join page; the message then carries that page's web link
// instead of the app link.
TEST_F(EmailInviteTest, WithAJoinPageTheMessageCarriesTheWebLink) {
  make_google(true, testing::drive_scopes, "https://join.example.com/velmora");
  with_file_and_lan();
  invite_by_email(google, host, "bo@example.com");
  ASSERT_TRUE(status_is("Invite emailed to bo@example.com")) << status().value_or("none");
  auto web = web_invite_link(*host, std::string("https://join.example.com/velmora"));
  ASSERT_TRUE(web);
  EXPECT_EQ(permissions().at(0).query,
            "sendNotificationEmail=true&emailMessage=" +
                google::percent_encode(invite_email_message("Game", *web)));
}

// A Drive 403 is shown with Google's status and message after the admission, and the admission
// stays.
TEST_F(EmailInviteTest, ADriveRefusalIsShownWithItsStatusAndMessage) {
  make_google();
  with_file_and_lan();
  fake.change([](auto& b) { b.drive.permission_status = 403; });
  invite_by_email(google, host, "bo@example.com");
  EXPECT_TRUE(status_is(
      "bo@example.com is allowed in, but the email failed: Google said: Drive 403 Forbidden: The "
      "user does not have sufficient permissions."))
      << status().value_or("none");
  EXPECT_TRUE(allowed("bo@example.com"));
}

}  // namespace
}  // namespace velmora
