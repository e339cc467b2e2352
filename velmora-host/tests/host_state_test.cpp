#include "host/host_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "host/host_files.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

struct StateFixture : ::testing::Test {
  testing::TempDir root;
  testing::ConfigHome home{root.path()};
  boost::asio::io_context io;
  std::shared_ptr<HostState> state =
      testing::make_host_state("Game night", (root.path() / "project").string(), io);

  void SetUp() override {
    apply_session_policy(*state->relay, policy_settings(SessionFile{}), false, false);
  }
  std::optional<std::string> saved_text() {
    return testing::read_file(*session_file_path(state->project_dir, "json"));
  }
};

TEST_F(StateFixture, ActivityLogKeepsTheLast200Lines) {
  for (int i = 1; i <= 201; ++i) host_log(*state, "line " + std::to_string(i));
  ASSERT_EQ(state->status.log.size(), 200u);
  EXPECT_EQ(state->status.log.front(), "line 2");
  EXPECT_EQ(state->status.log.back(), "line 201");
}

TEST_F(StateFixture, TunnelChangesAreLoggedOnce) {
  set_tunnel_status(*state, TunnelStatus::Starting{"asking"});
  set_tunnel_status(*state, TunnelStatus::Starting{"asking"});
  set_tunnel_status(*state, TunnelStatus::Retrying{1, "boom", 10});
  set_tunnel_status(*state, TunnelStatus::Retrying{1, "boom", 20});
  EXPECT_EQ(
      state->status.log,
      (std::deque<std::string>{"Tunnel: asking", "Tunnel attempt 1 failed (boom); retrying in 10s",
                               "Tunnel attempt 1 failed (boom); retrying in 20s"}));
}

TEST_F(StateFixture, InviteCarriesTunnelAndLanAddressesByMode) {
  EXPECT_FALSE(invite_data(*state));  // no tunnel, no LAN address
  state->status.lan_addresses = {"10.0.0.5:47777", "192.168.1.9:47777"};
  set_tunnel_status(*state, TunnelStatus::Online{"abc.example.com"});
  state->saved.pointer_id = "drive";
  auto both = invite_data(*state);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->n, "Game night");
  EXPECT_EQ(both->t, "abc.example.com");
  EXPECT_EQ(both->l, state->status.lan_addresses);
  EXPECT_EQ(both->s, "drive");
  EXPECT_EQ(both->pk, state->host_public_key);
  EXPECT_EQ(both->k, state->secret);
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
  auto old_secret = state->secret;
  ASSERT_TRUE(new_invite_link(*state));
  EXPECT_NE(state->secret, old_secret);
  EXPECT_EQ(state->status.log.back(), "Made a new invite link; links shared before no longer work");
  EXPECT_EQ(*load_or_create_session_secret(state->project_dir, false), state->secret);
  EXPECT_EQ(state->relay->read([](const Room& room) { return room.secret; }), state->secret);
}

TEST_F(StateFixture, FailedNewInviteLinkChangesNothing) {
  auto path = *session_file_path(state->project_dir, "secret");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // can't be written as a file
  auto old_secret = state->secret;
  auto made = new_invite_link(*state);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "saving " + path.string());
  EXPECT_EQ(state->secret, old_secret);
  EXPECT_EQ(state->relay->read([](const Room& room) { return room.secret; }), old_secret);
  EXPECT_TRUE(state->status.log.empty());
}

TEST_F(StateFixture, SessionChangeSetsTheRoomAndSavesBothSwitches) {
  apply_session_change(*state, false, true);
  auto policy = room_policy(*state->relay);
  EXPECT_FALSE(policy.ask);
  EXPECT_FALSE(policy.require_google_online);  // no Google here
  auto saved = parse_session_file(*saved_text());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->require_approval);
  EXPECT_TRUE(saved->require_google_online);
}

TEST_F(StateFixture, SaverWritesOnlyWhenTheListsChange) {
  save_policy_if_changed(*state);
  EXPECT_FALSE(saved_text());  // nothing differs from the defaults

  SessionFile owner_default;
  owner_default.default_role = Role::Owner;
  state->saved = owner_default;
  apply_session_policy(*state->relay, policy_settings(owner_default), false, false);
  save_policy_if_changed(*state);
  ASSERT_TRUE(saved_text());
  EXPECT_EQ(parse_session_file(*saved_text())->default_role, Role::Admin);

  std::filesystem::remove(*session_file_path(state->project_dir, "json"));
  save_policy_if_changed(*state);
  EXPECT_FALSE(saved_text());
}

}  // namespace
}  // namespace velmora
