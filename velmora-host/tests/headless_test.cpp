/*
 * Checks the headless host's text protocol. request_line and people_line each format one line.
 * run_headless_command parses a typed line and returns its reply, or nullopt for a line it
 * ignores. report_changes writes INVITE and NO-NETWORK lines through a callback, only when they
 * differ from what the HeadlessReport last saw. The HeadlessSession tests drive real joiners
 * through testing::UiSession and check the settings file after each rule command.
 */
#include "host/headless.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "host/host_files.hpp"
#include "relay/join_requests.hpp"
#include "relay/policy.hpp"
#include "support/host_harness.hpp"
#include "support/ui_session.hpp"

namespace velmora {
namespace {

// The code and name come first, then the email or <no Google sign-in>, then the way in, with the
// tunnel shown as internet. The first case, whose fifth field is false, ends with (no link).
TEST(HeadlessLines, RequestAndPeopleLines) {
  RequestInfo tunnel_joiner{7, "Ann", std::nullopt, Via::Tunnel, false, "AB12"};
  EXPECT_EQ(request_line(tunnel_joiner),
            "REQUEST 7 code AB12 Ann <no Google sign-in> via internet (no link)");
  RequestInfo lan_joiner{8, "Bo", "bo@x.org", Via::Lan, true, "ZZ99"};
  EXPECT_EQ(request_line(lan_joiner), "REQUEST 8 code ZZ99 Bo <bo@x.org> via LAN");

  // An empty list keeps the space after PEOPLE. People are written as name#id(place, role), with
  // Local shown as this PC, and joined by a comma.
  EXPECT_EQ(people_line({}), "PEOPLE ");
  std::vector<PeerInfo> people{{1, "Host", 0, Via::Local, std::nullopt, false, Role::Owner},
                               {4, "Ann", 0, Via::Lan, "a@x.org", true, Role::Viewer}};
  EXPECT_EQ(people_line(people), "PEOPLE Host#1(this PC, owner), Ann#4(LAN, viewer)");
}

// A host with nobody in; ConfigHome keeps the files saved for project /p, the secret among them,
// under the temporary root.
struct HeadlessFixture : ::testing::Test {
  testing::TempDir root;
  testing::ConfigHome home{root.path()};
  boost::asio::io_context io;
  std::shared_ptr<HostState> state = testing::make_host_state("S", "/p", io);
};

// Request ids are 32-bit unsigned decimals, so 4294967295 is answered and 4294967296 ignored; peer
// ids stop at 65535. A plus sign and extra words are tolerated. These get no reply: a capitalised
// command, a hex or missing id, and a missing or unknown role for role. unblock answers even with
// no account.
TEST_F(HeadlessFixture, CommandsAnswerOrStaySilent) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"accept unknown", "accept 5", "NO-SUCH-REQUEST 5"},
      {"accept with plus and role",
       "\xEF\xBB\xBF"
       "accept +12 ADMIN extra",
       "NO-SUCH-REQUEST 12"},
      {"always", "always 4294967295 editor", "NO-SUCH-REQUEST 4294967295"},
      {"decline", "decline 3", "NO-SUCH-REQUEST 3"},
      {"request id too big", "accept 4294967296", std::nullopt},
      {"id missing", "accept", std::nullopt},
      {"id not decimal", "decline 0x10", std::nullopt},
      {"remove unknown", "remove 9", "NOT-ALLOWED they already left"},
      {"block unknown", "block 65535", "NOT-ALLOWED they already left"},
      {"peer id too big", "remove 65536", std::nullopt},
      {"role without role", "role 3", std::nullopt},
      {"role with bad role", "role 3 boss", std::nullopt},
      {"role id too big", "role 70000 admin", std::nullopt},
      {"unblock without account", "unblock", "NOT-BLOCKED "},
      {"unblock unknown", "unblock eve@x.org", "NOT-BLOCKED eve@x.org"},
      {"unknown command", "Accept 1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_headless_command(*state, c.line), c.reply);
  }
}

// unblock answers UNBLOCKED only while the account is banned. newlink answers NEWLINK, or
// NOT-ALLOWED with the save error when a directory stands where the secret file goes.
TEST_F(HeadlessFixture, UnblockAndNewLinkAnswer) {
  edit_room_policy(*state->relay, [](Policy& policy) { policy.banned = {"eve@x.org"}; });
  EXPECT_EQ(run_headless_command(*state, "unblock eve@x.org"), "UNBLOCKED eve@x.org");
  EXPECT_EQ(run_headless_command(*state, "unblock eve@x.org"), "NOT-BLOCKED eve@x.org");

  auto old_secret = state->secret();
  EXPECT_EQ(run_headless_command(*state, "newlink now"), "NEWLINK");
  EXPECT_NE(state->secret(), old_secret);

  auto path = *session_file_path("/p", "secret");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(run_headless_command(*state, "newlink"),
            "NOT-ALLOWED saving " + path.string() + ": Is a directory");
}

// The same report is passed to each call, so it remembers what was written. Two calls with an
// address give one INVITE line and write the link file. A new link must then be written again,
// which fails when its folder is missing.
TEST_F(HeadlessFixture, ReportsTheInviteOnlyWhenItChanges) {
  HeadlessReport report;
  std::vector<std::string> lines;
  auto write = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(report_changes(*state, report, std::nullopt, write));
  EXPECT_TRUE(lines.empty());  // no address yet, nobody in

  testing::set_lan_addresses(*state, {"10.1.2.3:5"});
  auto link_file = root.path() / "link";
  ASSERT_TRUE(report_changes(*state, report, link_file, write));
  ASSERT_TRUE(report_changes(*state, report, link_file, write));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INVITE " + *invite_link(*state));
  EXPECT_EQ(testing::read_file(link_file), *invite_link(*state));

  ASSERT_TRUE(new_invite_link(*state));
  auto bad_file = root.path() / "missing" / "link";
  auto failed = report_changes(*state, report, bad_file, write);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "couldn't write " + bad_file.string());
}

// The port line comes only when no tunnel address can come, that is, with the tunnel off or given
// up, and not while it starts or retries. Each case calls twice with a fresh report to show that
// the line comes once.
TEST_F(HeadlessFixture, WithoutANetworkSaysOnceThatEditorsHereCanJoinOnThePort) {
  state->change_status([](HostStatus& status) { status.port = 47777; });
  const std::string line = "NO-NETWORK Editors on this computer can join on port 47777.";
  struct Case {
    const char* name;
    HostMode mode;
    TunnelStatus tunnel;
    bool says_it;
  };
  const Case cases[] = {
      {"offline (lan mode)", HostMode::Lan, TunnelStatus::Off{}, true},
      {"tunnel gave up", HostMode::Both, TunnelStatus::Failed{"no cloudflared"}, true},
      {"tunnel on its way", HostMode::Both, TunnelStatus::Starting{"asking"}, false},
      {"tunnel retrying", HostMode::Internet, TunnelStatus::Retrying{1, "x", 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->mode = c.mode;
    set_tunnel_status(*state, c.tunnel);
    testing::set_lan_addresses(*state, {});
    HeadlessReport report;
    std::vector<std::string> lines;
    auto write = [&](std::string_view out) { lines.emplace_back(out); };
    ASSERT_TRUE(report_changes(*state, report, std::nullopt, write));
    ASSERT_TRUE(report_changes(*state, report, std::nullopt, write));
    EXPECT_EQ(lines, c.says_it ? std::vector<std::string>{line} : std::vector<std::string>{});
  }
  // A LAN address comes and goes: the invite, then the line again.
  state->mode = HostMode::Lan;
  HeadlessReport report;
  std::vector<std::string> lines;
  auto write = [&](std::string_view out) { lines.emplace_back(out); };
  ASSERT_TRUE(report_changes(*state, report, std::nullopt, write));
  testing::set_lan_addresses(*state, {"10.1.2.3:47777"});
  ASSERT_TRUE(report_changes(*state, report, std::nullopt, write));
  // Losing the address makes the line due again.
  testing::set_lan_addresses(*state, {});
  ASSERT_TRUE(report_changes(*state, report, std::nullopt, write));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], line);
  EXPECT_TRUE(lines[1].starts_with("INVITE velmora://join?"));
  EXPECT_EQ(lines[2], line);
}

// saved_now gives an empty SessionFile when there is no saved text or it doesn't parse, so the
// at() lookups below then throw and fail.
TEST(HeadlessSession, RuleCommandsReachTheSettingsFile) {
  testing::UiSession session("Game");
  auto& state = *session.state;
  auto saved_now = [&] {
    auto text = testing::saved_settings_text(state);
    return parse_session_file(text.value_or("")).value_or(SessionFile{});
  };
  auto command = [&](const std::string& line) {
    return run_headless_command(state, line).value_or("no reply");
  };
  testing::Joiner ann(session, "Ann", true, "ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  auto request = std::to_string(pending_requests(*state.relay).at(0).id);
  EXPECT_EQ(command("always " + request), "ANSWERED " + request);
  // No role word: the room's default role.
  EXPECT_EQ(saved_now().roles.at("ann@example.com"), Role::Editor);
  ASSERT_TRUE(testing::wait_stage(ann, testing::Joiner::In)) << ann.reason();

  auto bob = testing::admit(session, "Bob", Role::Editor, "bob");
  auto bob_id = std::to_string(list_peers(*state.relay).back().id);
  // The role word is matched in any case; role and block take the peer id and answer with it.
  EXPECT_EQ(command("role " + bob_id + " VIEWER"), "ANSWERED " + bob_id);
  EXPECT_EQ(saved_now().roles.at("bob@example.com"), Role::Viewer);
  EXPECT_EQ(command("block " + bob_id), "ANSWERED " + bob_id);
  EXPECT_EQ(saved_now().banned, std::set<std::string>{"bob@example.com"});
  EXPECT_EQ(command("unblock bob@example.com"), "UNBLOCKED bob@example.com");
  EXPECT_TRUE(saved_now().banned.empty());
}

// With the default role set to Viewer, an unknown role word falls back to it, just as no word
// does.
TEST(HeadlessSession, AcceptTakesARoleWordInAnyCaseElseTheDefaultRole) {
  testing::UiSession session("Game");
  edit_room_policy(*session.state->relay,
                   [](Policy& policy) { policy.default_role = Role::Viewer; });
  struct Case {
    const char* name;
    std::string role_word;
    Role role;
  };
  const Case cases[] = {{"ADMIN", " ADMIN", Role::Admin},
                        {"unknown word", " boss", Role::Viewer},
                        {"no word", "", Role::Viewer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each joiner is let in before the next one asks, so one request is pending and the new peer
    // is listed last.
    testing::Joiner joiner(session, c.name);
    ASSERT_TRUE(testing::wait_requests(session, 1));
    auto id = std::to_string(pending_requests(*session.state->relay).at(0).id);
    EXPECT_EQ(run_headless_command(*session.state, "accept " + id + c.role_word), "ANSWERED " + id);
    ASSERT_TRUE(testing::wait_stage(joiner, testing::Joiner::In)) << joiner.reason();
    auto people = list_peers(*session.state->relay);
    EXPECT_EQ(people.back().role, c.role);
  }
}

}  // namespace
}  // namespace velmora
