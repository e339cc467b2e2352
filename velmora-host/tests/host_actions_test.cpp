// What the host window's clicks do to a real session: joiners let in, turned away and
// removed, rules changed and saved, and the log lines the window writes.
#include "ui/host_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/host_files.hpp"
#include "relay/join_requests.hpp"
#include "support/host_harness.hpp"
#include "support/ui_session.hpp"

namespace velmora::ui {
namespace {

namespace fs = std::filesystem;

// apply hands apply_host_action a clipboard writer that records each text, so copy actions can be
// checked without a system clipboard.
struct ActionFixture : ::testing::Test {
  testing::UiSession session{"Game"};
  HostApp app{session.state, {}, std::nullopt, {}};
  std::vector<std::string> clipboard;

  void apply(const HostAction& action) {
    apply_host_action(app, action, Clock::now(),
                      [this](const std::string& text) { clipboard.push_back(text); });
  }
  // Returns an empty string when nothing has been logged, so comparisons work on an empty log.
  std::string last_log() {
    auto log = testing::activity_log(*session.state);
    return log.empty() ? "" : log.back();
  }
  // Dereferences both the saved text and its parse, so call it only once settings have been
  // written.
  SessionFile saved_file() {
    return *parse_session_file(*testing::saved_settings_text(*session.state));
  }
  // Gives 0 when nothing is waiting, so a request that never arrived is sent as id 0.
  std::uint32_t only_request_id() {
    auto waiting = pending_requests(*session.state->relay);
    return waiting.empty() ? 0 : waiting.front().id;
  }
};

// Accept lets the joiner in with the role given in the action, and the log line uses the name the
// action carries.
TEST_F(ActionFixture, AcceptLetsTheJoinerInWithThePickedRole) {
  testing::Joiner ann(session, "Ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  apply(act::Accept{only_request_id(), Role::Viewer, "Ann"});
  ASSERT_TRUE(testing::wait_stage(ann, testing::Joiner::In)) << ann.reason();
  EXPECT_EQ(list_peers(*session.state->relay).at(0).role, Role::Viewer);
  EXPECT_EQ(last_log(), "Let Ann in as Viewer");
}

// Decline refuses the joiner, who is given the declined reason, and the log says they were turned
// away.
TEST_F(ActionFixture, DeclineTurnsTheJoinerAway) {
  testing::Joiner ann(session, "Ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  apply(act::Decline{only_request_id(), "Ann"});
  ASSERT_TRUE(testing::wait_stage(ann, testing::Joiner::Refused));
  EXPECT_EQ(ann.reason(), "your request was declined");
  EXPECT_EQ(last_log(), "Turned Ann away");
}

// Always admits the signed-in joiner and records the account in the allow list with the chosen
// role, both in the room and in the settings file. It writes no log line.
TEST_F(ActionFixture, AlwaysLetsTheAccountInForGoodAndSavesIt) {
  testing::Joiner ann(session, "Ann", true, "ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  auto lines_before = testing::activity_log(*session.state).size();
  apply(act::Always{only_request_id(), Role::Admin});
  ASSERT_TRUE(testing::wait_stage(ann, testing::Joiner::In));
  auto policy = policy_snapshot(*session.state->relay);
  EXPECT_TRUE(policy.allow.contains("ann@example.com"));
  EXPECT_EQ(policy.roles.at("ann@example.com"), Role::Admin);
  EXPECT_TRUE(saved_file().allow.contains("ann@example.com"));
  EXPECT_EQ(testing::activity_log(*session.state).size(), lines_before);  // no log line of its own
}

// Ann is listed first and Bob second. After Ann leaves, actions on her old id still run: a role
// change logs that she already left, while a removal is logged as if done. Blocking Bob removes
// him with a different reason and bans his account in the room and the file.
TEST_F(ActionFixture, PeopleAreRemovedBlockedAndRefusedRoleChangesLogged) {
  auto ann = testing::admit(session, "Ann", Role::Editor);
  auto bob = testing::admit(session, "Bob", Role::Editor, "bob");
  auto peers = list_peers(*session.state->relay);
  ASSERT_EQ(peers.size(), 2u);

  apply(act::SetPeerRole{peers[0].id, Role::Admin, "Ann"});
  EXPECT_EQ(list_peers(*session.state->relay).at(0).role, Role::Admin);

  apply(act::RemovePeer{peers[0].id, "Ann"});
  ASSERT_TRUE(testing::wait_stage(*ann, testing::Joiner::Removed));
  EXPECT_EQ(ann->reason(), "you were removed from the session");
  EXPECT_EQ(last_log(), "Removed Ann");
  // Ann is told before her connection ends; she leaves the room when it does.
  ASSERT_TRUE(testing::wait_until([&] { return list_peers(*session.state->relay).size() == 1; }));
  apply(act::SetPeerRole{peers[0].id, Role::Viewer, "Ann"});
  EXPECT_EQ(last_log(), "Couldn't change Ann: they already left");
  apply(act::RemovePeer{peers[0].id, "Ann"});  // gone already: still logged
  EXPECT_EQ(last_log(), "Removed Ann");

  apply(act::BlockPeer{peers[1].id, "Bob"});
  ASSERT_TRUE(testing::wait_stage(*bob, testing::Joiner::Removed));
  EXPECT_EQ(bob->reason(), "you were removed from the session and blocked");
  EXPECT_EQ(last_log(), "Blocked Bob");
  EXPECT_TRUE(policy_snapshot(*session.state->relay).banned.contains("bob@example.com"));
  EXPECT_TRUE(saved_file().banned.contains("bob@example.com"));
}

TEST_F(ActionFixture, ARoleGivenToASignedInPersonIsSavedAtOnce) {
  auto bob = testing::admit(session, "Bob", Role::Editor, "bob");
  auto peers = list_peers(*session.state->relay);
  ASSERT_EQ(peers.size(), 1u);
  apply(act::SetPeerRole{peers[0].id, Role::Viewer, "Bob"});
  // The account keeps the role for its next join, so the file holds it as soon as the click
  // has been applied.
  EXPECT_EQ(saved_file().roles.at("bob@example.com"), Role::Viewer);
}

// The rules are set directly in the room first and then changed only through actions, so the
// checks show that each action reached both the room and the saved file.
TEST_F(ActionFixture, RuleChangesReachTheRoomAndTheSettingsFile) {
  edit_room_policy(*session.state->relay, [](Policy& policy) {
    policy.allow = {"ann@example.com"};
    policy.roles = {{"ann@example.com", Role::Admin}};
    policy.banned = {"eve@example.com"};
  });
  session.state->edit_settings(
      [](HostSettings& settings) { settings.require_google_online = true; });
  apply(act::SetDefaultRole{Role::Viewer});
  apply(act::Forget{"ann@example.com"});
  apply(act::Unblock{"eve@example.com"});
  apply(act::SetAsk{false});

  auto policy = policy_snapshot(*session.state->relay);
  EXPECT_EQ(policy.default_role, Role::Viewer);
  EXPECT_TRUE(policy.allow.empty());
  EXPECT_EQ(policy.roles.at("ann@example.com"), Role::Admin);  // "Forget" keeps the role
  EXPECT_TRUE(policy.banned.empty());
  EXPECT_FALSE(policy.ask);
  auto saved = saved_file();
  EXPECT_EQ(saved.default_role, Role::Viewer);
  EXPECT_TRUE(saved.allow.empty());
  EXPECT_TRUE(saved.banned.empty());
  EXPECT_FALSE(saved.require_approval);
  EXPECT_TRUE(saved.require_google_online);  // unticking "ask" keeps the Google rule

  // Without Google the room never requires it, but the choice is saved.
  apply(act::SetRequireGoogle{false, true});
  EXPECT_FALSE(policy_snapshot(*session.state->relay).require_google_online);
}

// NewLink changes the invite link and logs that older links stop working. When the secret can't be
// saved, the old link is kept and the log gives the reason.
TEST_F(ActionFixture, NewLinkChangesTheSecretOrLogsWhyItCouldnt) {
  auto before = invite_link(*session.state);
  apply(act::NewLink{});
  EXPECT_NE(invite_link(*session.state), before);
  EXPECT_EQ(last_log(), "Made a new invite link; links shared before no longer work");

  // The secret can't be written where a file stands in for the sessions folder.
  (void)testing::saved_settings_text(*session.state);  // no settings write still under way
  // Replacing the sessions folder under the config home with a plain file makes saving the secret
  // fail.
  auto sessions = session.root.path() / "config" / "Velmora" / "sessions";
  fs::remove_all(sessions);
  std::ofstream(sessions) << "not a folder";
  auto kept = invite_link(*session.state);
  apply(act::NewLink{});
  EXPECT_TRUE(last_log().starts_with("Couldn't make a new link: ")) << last_log();
  EXPECT_EQ(invite_link(*session.state), kept);
}

// CopyLink passes the text to the clipboard writer and sets copied_at. Sending blank text leaves
// the field as typed, while a valid address empties it.
TEST_F(ActionFixture, CopyPutsTheTextOnTheClipboardAndTheEmailFieldKeepsBlankText) {
  apply(act::CopyLink{"velmora://join?n=Game"});
  EXPECT_EQ(clipboard, std::vector<std::string>{"velmora://join?n=Game"});
  EXPECT_TRUE(app.copied_at);

  apply(act::EditInviteEmail{"   "});
  apply(act::SendInviteEmail{});
  EXPECT_EQ(app.invite_email, "   ");  // nothing sent, nothing taken out
  apply(act::EditInviteEmail{" ann@example.com "});
  apply(act::SendInviteEmail{});
  EXPECT_EQ(app.invite_email, "");
}

}  // namespace
}  // namespace velmora::ui
