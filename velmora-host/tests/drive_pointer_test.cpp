// The Drive address-file keeper against a local fake of Google, in this process, with short
// ticks and pauses.
#include "host/drive_pointer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "host/host_files.hpp"
#include "support/google_host.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::wait_until;

// The exact log lines the keeper writes after creating and after updating the file; the tests
// count them to know that a pass has finished.
constexpr std::string_view created_line =
    "Created the session's address file in your Google Drive; links now survive restarts";
constexpr std::string_view updated_line = "Updated the session's address file in Google Drive";

struct KeeperTest : ::testing::Test, testing::GoogleHost {
  // A short tick and failure pause let retries happen within the waits below; the keeper runs
  // detached on the fixture's io.
  void start() {
    DrivePointerSettings settings;
    settings.tick = 20ms;
    settings.failure_pause = 300ms;
    net::co_spawn(io, run_drive_pointer(google, host, settings), net::detached);
  }
  void set_lan(std::vector<std::string> lan) { testing::set_lan_addresses(*host, std::move(lan)); }
  // nullopt when the fake Drive has no file with that id.
  std::optional<std::string> content(const std::string& id) {
    return fake.with_drive([&](testing::FakeDrive& drive) -> std::optional<std::string> {
      auto file = drive.files.find(id);
      return file == drive.files.end() ? std::nullopt : file->second.content;
    });
  }
  // counter points to one of FakeDrive's int counters, read through with_drive.
  int drive_count(int testing::FakeDrive::*counter) {
    return fake.with_drive([&](testing::FakeDrive& drive) { return drive.*counter; });
  }
  std::optional<std::string> pointer_id() { return host->settings().pointer_id; }
  std::size_t count_lines(std::string_view line) {
    auto lines = log_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The pointer the file should hold, with the time stamp it carries.
  std::string expected_bytes(const std::string& bytes, std::optional<std::string> tunnel,
                             std::vector<std::string> lan) {
    // Parsed without exceptions: text that is not JSON gives a discarded value, and the stamp then
    // falls back to 0.
    auto at = nlohmann::json::parse(bytes, nullptr, false);
    // Taking the file's own updated_at makes the comparison cover everything except the time.
    std::uint64_t updated = at.is_object() ? at.value("updated_at", std::uint64_t{0}) : 0;
    return google::pointer_json({1, "Game", std::move(tunnel), std::move(lan), "online", updated});
  }
};

TEST_F(KeeperTest, CreatesTheFileOnceThenUpdatesItOnlyWhenTheAddressesChange) {
  make_google();
  set_lan({"10.0.0.5:47777"});
  start();
  // The id is stored before the line is logged.
  ASSERT_TRUE(wait_until([&] { return count_lines(created_line) == 1; }))
      << ::testing::PrintToString(log_lines());
  // The first file the fake Drive creates here gets the id file-1.
  EXPECT_EQ(*pointer_id(), "file-1");
  auto first = content("file-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, expected_bytes(*first, std::nullopt, {"10.0.0.5:47777"}));
  auto file = fake.with_drive([](testing::FakeDrive& d) { return d.files.at("file-1"); });
  // The name carries an en dash before the project name.
  EXPECT_EQ(
      file.metadata,
      nlohmann::json({{"name", "Velmora \u2013 Game.json"},
                      {"mimeType", "application/json"},
                      {"description",
                       "Velmora session address. Safe to delete; the host app recreates it."}}));
  ASSERT_EQ(file.permissions.size(), 1u);
  // Shared with anyone as reader, so anyone given its id can read it.
  EXPECT_EQ(file.permissions[0], nlohmann::json({{"type", "anyone"}, {"role", "reader"}}));
  EXPECT_EQ(count_lines(created_line), 1u);
  // The id is in the settings file, so links and the next run use the same file.
  (void)testing::saved_settings_text(*host);
  EXPECT_EQ(load_session_file(host->project_dir).pointer_id, "file-1");

  // Time alone uploads nothing.
  std::this_thread::sleep_for(200ms);
  // About ten ticks pass, and the single upload is still the creation's.
  EXPECT_EQ(drive_count(&testing::FakeDrive::uploads), 1);

  // A new LAN address, then a tunnel: one upload each, to the same file.
  set_lan({"10.0.0.5:47777", "10.0.0.6:47777"});
  ASSERT_TRUE(wait_until([&] { return count_lines(updated_line) == 1; }));
  set_tunnel_status(*host, TunnelStatus::Online{"abc.trycloudflare.com"});
  ASSERT_TRUE(wait_until([&] { return count_lines(updated_line) == 2; }));
  auto last = content("file-1");
  EXPECT_EQ(*last,
            expected_bytes(*last, "abc.trycloudflare.com", {"10.0.0.5:47777", "10.0.0.6:47777"}));
  std::this_thread::sleep_for(200ms);
  // Three uploads: the creation plus one per address change, and still one creation.
  EXPECT_EQ(drive_count(&testing::FakeDrive::uploads), 3);
  EXPECT_EQ(drive_count(&testing::FakeDrive::creations), 1);
}

TEST_F(KeeperTest, AFileDeletedInDriveIsMadeAgainAfterOneFailedPass) {
  make_google();
  set_lan({"10.0.0.5:47777"});
  {
    // Drive no longer has it.
    host->edit_settings([](HostSettings& settings) { settings.pointer_id = "file-from-last-run"; });
  }
  start();
  ASSERT_TRUE(wait_until([&] { return count_lines(created_line) == 1; }))
      << ::testing::PrintToString(log_lines());
  EXPECT_EQ(pointer_id(), "file-1");
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  // The first pass fails on the stale id and logs Drive's 404; the next pass creates a new file.
  EXPECT_EQ(lines[0],
            "Couldn't update the Drive address file: Google said: Drive 404 Not Found: File not "
            "found: file-from-last-run.");
  EXPECT_EQ(lines[1], created_line);
  (void)testing::saved_settings_text(*host);
  EXPECT_EQ(load_session_file(host->project_dir).pointer_id, "file-1");
}

TEST_F(KeeperTest, AKnownFileIsUpdatedNotMadeAgain) {
  make_google();
  // The file exists in the fake Drive before the keeper starts.
  fake.with_drive([](testing::FakeDrive& d) { return d.files["kept"].metadata = "x"; });
  {
    host->edit_settings([](HostSettings& settings) { settings.pointer_id = "kept"; });
  }
  set_lan({"10.0.0.5:47777"});
  start();
  ASSERT_TRUE(wait_until([&] { return content("kept").has_value(); }));
  ASSERT_TRUE(wait_until([&] { return count_lines(updated_line) == 1; }));
  EXPECT_EQ(drive_count(&testing::FakeDrive::creations), 0);
}

// As written, a file whose sharing failed was forgotten and a new one made at every try.
TEST_F(KeeperTest, AFileThatCouldntBeSharedIsTakenUpAgainNotForgotten) {
  make_google();
  // Sharing fails with 403 while creation still works.
  fake.change([](auto& b) { b.drive.permission_status = 403; });
  set_lan({"10.0.0.5:47777"});
  start();
  ASSERT_TRUE(wait_until([&] {
    // At least three sharing attempts show that several passes ran.
    return fake.with_drive([](testing::FakeDrive& d) { return d.permission_requests.size(); }) >= 3;
  }));
  // Still one creation: the unshared file is taken up again, and its id is not stored while
  // sharing fails.
  EXPECT_EQ(drive_count(&testing::FakeDrive::creations), 1);
  EXPECT_FALSE(pointer_id());
  EXPECT_EQ(log_lines()[0],
            "Couldn't update the Drive address file: Google said: Drive 403 Forbidden: The user "
            "does not have sufficient permissions.");
  // Clearing the forced status lets a later pass share the same file and store its id.
  fake.change([](auto& b) { b.drive.permission_status = 0; });
  ASSERT_TRUE(wait_until([&] { return pointer_id() == "file-1"; }));
  EXPECT_EQ(drive_count(&testing::FakeDrive::creations), 1);
}

TEST_F(KeeperTest, AFailureBodyThatIsntJsonIsShownAfterTheStatus) {
  make_google();
  // Creation fails with 502 and an HTML body, which appears verbatim after the status text.
  fake.change([](auto& b) {
    b.drive.create_status = 502;
    b.drive.failure_body = "<html>upstream</html>";
  });
  set_lan({"10.0.0.5:47777"});
  start();
  ASSERT_TRUE(wait_until([&] { return !log_lines().empty(); }));
  EXPECT_EQ(log_lines()[0],
            "Couldn't update the Drive address file: Google said: Drive 502 Bad Gateway: "
            "<html>upstream</html>");
}

TEST_F(KeeperTest, NothingIsSentWithoutSignInDriveAccessAddressesOrAToken) {
  struct Case {
    const char* name;
    bool signed_in;
    std::string scope;
    HostMode mode;
    int token_status;
    bool expects_token_request;
  };
  // Only the cases with a sign-in lacking Drive access and with an unavailable token get as far as
  // asking for a token. No case reaches Drive or upload, and none logs anything, not even on the
  // 503.
  const Case cases[] = {
      {"signed out", false, testing::drive_scopes, HostMode::Both, 0, false},
      {"no Drive access", true, "openid email profile", HostMode::Both, 0, true},
      {"internet mode without a tunnel", true, testing::drive_scopes, HostMode::Internet, 0, false},
      {"the token can't be had", true, testing::drive_scopes, HostMode::Both, 503, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake host per case, so requests from one case cannot satisfy another.
    testing::GoogleHost f;
    f.make_google(c.signed_in, c.scope);
    // With Internet mode and no tunnel, the LAN address set below is not enough for anything to be
    // sent.
    f.host->mode = c.mode;
    f.fake.change([&](auto& b) { b.token_status = c.token_status; });
    { testing::set_lan_addresses(*f.host, {"10.0.0.5:47777"}); }
    DrivePointerSettings settings;
    settings.tick = 20ms;
    // No failure_pause is set here, so its default applies.
    net::co_spawn(f.io, run_drive_pointer(f.google, f.host, settings), net::detached);
    if (c.expects_token_request) {
      EXPECT_TRUE(wait_until([&] { return !f.requests_to("/token").empty(); }));
    }
    std::this_thread::sleep_for(300ms);  // many ticks, for the requests that mustn't come
    EXPECT_EQ(f.requests_to("/token").empty(), !c.expects_token_request);
    EXPECT_TRUE(f.requests_to("/drive").empty());
    EXPECT_TRUE(f.requests_to("/upload").empty());
    EXPECT_TRUE(f.log_lines().empty()) << ::testing::PrintToString(f.log_lines());
  }
}

}  // namespace
}  // namespace velmora
