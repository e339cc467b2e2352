#include "host/host_state.hpp"

#include <gtest/gtest.h>

#include <spdlog/details/os.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "host/host_files.hpp"
#include "relay/policy.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

struct StateFixture : ::testing::Test {
  testing::TempDir root;
  testing::ConfigHome home{root.path()};
  boost::asio::io_context io;
  std::shared_ptr<HostState> state =
      testing::make_host_state("Game night", (root.path() / "project").string(), io);

  std::optional<std::string> saved_text() { return testing::saved_settings_text(*state); }
};

TEST_F(StateFixture, ActivityLogKeepsTheLast200Lines) {
  for (int i = 1; i <= 201; ++i) host_log(*state, "line " + std::to_string(i));
  auto log = testing::activity_log(*state);
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front(), "line 2");
  EXPECT_EQ(log.back(), "line 201");
}

TEST_F(StateFixture, TunnelChangesAreLoggedOnce) {
  set_tunnel_status(*state, TunnelStatus::Starting{"asking"});
  set_tunnel_status(*state, TunnelStatus::Starting{"asking"});
  set_tunnel_status(*state, TunnelStatus::Retrying{1, "boom", 10});
  set_tunnel_status(*state, TunnelStatus::Retrying{1, "boom", 20});
  EXPECT_EQ(
      testing::activity_log(*state),
      (std::deque<std::string>{"Tunnel: asking", "Tunnel attempt 1 failed (boom); retrying in 10s",
                               "Tunnel attempt 1 failed (boom); retrying in 20s"}));
}

TEST_F(StateFixture, InviteCarriesTunnelAndLanAddressesByMode) {
  EXPECT_FALSE(invite_data(*state));  // no tunnel, no LAN address
  testing::set_lan_addresses(*state, {"10.0.0.5:47777", "192.168.1.9:47777"});
  set_tunnel_status(*state, TunnelStatus::Online{"abc.example.com"});
  state->edit_settings([](HostSettings& settings) { settings.pointer_id = "drive"; });
  auto both = invite_data(*state);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->n, "Game night");
  EXPECT_EQ(both->t, "abc.example.com");
  EXPECT_EQ(both->l, (std::vector<std::string>{"10.0.0.5:47777", "192.168.1.9:47777"}));
  EXPECT_EQ(both->s, "drive");
  EXPECT_EQ(both->pk, state->host_public_key);
  EXPECT_EQ(both->k, state->secret());
  EXPECT_TRUE(invite_link(*state)->starts_with("velmora://join?n=Game%20night&t=abc.example.com"));

  state->mode = HostMode::Internet;
  EXPECT_TRUE(invite_data(*state)->l.empty());
  set_tunnel_status(*state, TunnelStatus::Starting{"again"});
  EXPECT_FALSE(invite_link(*state));
  // Without Google there is no web link even with a page.
  state->mode = HostMode::Both;
  EXPECT_FALSE(web_invite_link(*state, "https://example.org/join"));
}

TEST_F(StateFixture, NewInviteLinkReplacesTheSecretEverywhere) {
  auto old_secret = state->secret();
  ASSERT_TRUE(new_invite_link(*state));
  EXPECT_NE(state->secret(), old_secret);
  EXPECT_EQ(testing::activity_log(*state).back(),
            "Made a new invite link; links shared before no longer work");
  EXPECT_EQ(*load_or_create_session_secret(state->project_dir, false), state->secret());
  EXPECT_EQ(state->relay->read([](const Room& room) { return room.secret; }), state->secret());
}

TEST_F(StateFixture, FailedNewInviteLinkChangesNothing) {
  auto path = *session_file_path(state->project_dir, "secret");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // can't be written as a file
  auto old_secret = state->secret();
  auto made = new_invite_link(*state);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "saving " + path.string());
  EXPECT_EQ(state->secret(), old_secret);
  EXPECT_EQ(state->relay->read([](const Room& room) { return room.secret; }), old_secret);
  EXPECT_TRUE(testing::activity_log(*state).empty());
}

TEST_F(StateFixture, SessionChangeSetsTheRoomAndSavesBothSwitches) {
  apply_session_change(*state, false, true);
  auto policy = policy_snapshot(*state->relay);
  EXPECT_FALSE(policy.ask);
  EXPECT_FALSE(policy.require_google_online);  // no Google here
  auto saved = parse_session_file(*saved_text());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->require_approval);
  EXPECT_TRUE(saved->require_google_online);

  // A choice the room doesn't hold (Google without Google) is saved all the same.
  std::filesystem::remove(*session_file_path(state->project_dir, "json"));
  apply_session_change(*state, false, false);
  saved = parse_session_file(saved_text().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->require_google_online);
}

TEST_F(StateFixture, RulesAreSavedWhenTheyChangeAndAtStartOnlyWhenTheRoomDiffers) {
  // The rules of the loaded file are the room's: nothing is written.
  save_rule_changes(state, SessionFile{});
  EXPECT_FALSE(saved_text());

  // An owner default role is held as admin by the room, so the file is written at once.
  SessionFile owner_default;
  owner_default.default_role = Role::Owner;
  owner_default.pointer_id = "drive-file";
  auto other = testing::make_host_state("Other", (root.path() / "other").string(), io);
  other->edit_settings([&](HostSettings& settings) { settings = host_settings(owner_default); });
  apply_session_policy(*other->relay, policy_settings(owner_default), false, false);
  save_rule_changes(other, owner_default);
  auto other_file = *session_file_path(other->project_dir, "json");
  auto written = parse_session_file(testing::saved_settings_text(*other).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->default_role, Role::Admin);
  EXPECT_EQ(written->pointer_id, "drive-file");

  // A file removed behind the host's back stays away until the rules change again; a change
  // that leaves the rules as they are writes nothing either.
  std::filesystem::remove(other_file);
  edit_room_policy(*other->relay, [](Policy& policy) { policy.default_role = Role::Admin; });
  EXPECT_FALSE(testing::saved_settings_text(*other));
  edit_room_policy(*other->relay, [](Policy& policy) { policy.banned.insert("eve@x.org"); });
  written = parse_session_file(testing::saved_settings_text(*other).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->banned, std::set<std::string>{"eve@x.org"});
}

TEST_F(StateFixture, ChangesFromManyThreadsEndWithTheLatestRulesInTheFile) {
  // Rule changes come from connection tasks, the window and the console at once; whichever
  // thread writes last, the file must hold every change.
  constexpr int threads = 4, per_thread = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        allow_account(*state->relay, fmt::format("p{}-{}@x.org", t, i));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  auto saved = parse_session_file(saved_text().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->allow.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(saved->allow, policy_snapshot(*state->relay).allow);
}

TEST_F(StateFixture, TheNewestSettingsWinWhateverOrderTheyAreHandedOverIn) {
  // Changes come from several threads, so their hand-overs can arrive out of order: the one
  // with the higher number holds the newer rules, and an older one never overwrites it.
  auto writer = state->settings_writer();
  Policy newer;
  newer.allow = {"new@x.org"};
  Policy older;
  older.allow = {"old@x.org"};
  save_rules(writer, newer, 1000);
  save_rules(writer, older, 999);
  auto saved = parse_session_file(saved_text().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->allow, std::set<std::string>{"new@x.org"});

  // The host's own part is numbered by its edits the same way.
  state->edit_settings([](HostSettings& settings) { settings.pointer_id = "file-2"; });
  save_session_settings(*state);
  save_host_settings(writer, HostSettings{"file-1", true, true}, 0);
  saved = parse_session_file(saved_text().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pointer_id, "file-2");
  EXPECT_EQ(saved->allow, std::set<std::string>{"new@x.org"});
}

TEST_F(StateFixture, RuleChangesAreWrittenOffTheThreadThatMadeThem) {
  // A peer's admin action changes the rules on the relay's worker, which every peer waits on:
  // the settings file must be written elsewhere. With the file made unwritable, the writing
  // thread's warning names its thread.
  std::filesystem::create_directories(*session_file_path(state->project_dir, "json") / "in-way");
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  ring->set_pattern("%t %v");
  auto earlier = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("settings", ring));
  std::size_t worker = 0;
  boost::asio::post(io, [&] {
    worker = spdlog::details::os::thread_id();
    allow_account(*state->relay, "ann@x.org");
  });
  std::thread([&] { io.run(); }).join();
  std::string warning;
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& line : ring->last_formatted()) {
      if (line.find("couldn't save session settings") != std::string::npos) warning = line;
    }
    return !warning.empty();
  }));
  (void)flush_session_settings(*state, std::chrono::steady_clock::now() + 10s);
  spdlog::set_default_logger(earlier);
  EXPECT_NE(warning.substr(0, warning.find(' ')), std::to_string(worker)) << warning;
}

}  // namespace
}  // namespace velmora
