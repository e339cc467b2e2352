// Scenes through real clients: operations from several senders reach everyone in one order,
// and an opener gets the scene from a provider, or from the next one when it stays silent.

#include <gtest/gtest.h>

#include "support/relay_harness.hpp"
#include "support/session_helpers.hpp"

namespace velmora::testing {
namespace {

const std::string scene_path = "res://level.tscn";

boost::asio::awaitable<bool> send_ops(ClientSender& sender, std::uint32_t count) {
  for (std::uint32_t id = 1; id <= count; ++id) {
    const ClientMessage op = client::SceneOp{scene_path, id, Bytes(3, 1)};
    auto sent = co_await send_message(sender, op);
    if (!sent) co_return false;
  }
  co_return true;
}

// (from, id) of the next `count` operations a client receives, checking their numbering.
std::vector<std::pair<std::uint16_t, std::uint32_t>> take_ops(RelayHarness& h, Joined& joined,
                                                              std::size_t count) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;
  std::uint64_t expected_seq = 1;
  while (seen.size() < count) {
    auto op = h.receive_until<server::SceneOp>(joined);
    EXPECT_EQ(op.seq, expected_seq++);
    seen.emplace_back(op.from, op.id);
  }
  return seen;
}

TEST(SceneSessions, OperationsOfTwoSendersReachEveryoneInTheRoomsOrder) {
  RelayHarness h;
  Joined ann = h.must_join("Ann"), bob = h.must_join("Bob"), cal = h.must_join("Cal");
  for (Joined* j : {&ann, &bob, &cal}) {
    ASSERT_TRUE(h.send(*j, client::SceneOpen{scene_path, 0}));
    EXPECT_TRUE(h.receive_until<server::SceneReady>(*j).resumed);
  }
  constexpr std::uint32_t per_sender = 300;
  auto a = spawn_future(h.io.get_executor(), send_ops(ann.sender, per_sender));
  auto b = spawn_future(h.io.get_executor(), send_ops(bob.sender, per_sender));
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(*a.get());
  EXPECT_TRUE(*b.get());
  auto at_ann = take_ops(h, ann, 2 * per_sender);
  auto at_bob = take_ops(h, bob, 2 * per_sender);
  auto at_cal = take_ops(h, cal, 2 * per_sender);
  EXPECT_EQ(at_ann, at_cal);
  EXPECT_EQ(at_bob, at_cal);
}

TEST(SceneSessions, OpenerGetsTheSnapshotOrTheNextProviderIsAsked) {
  auto settings = quick_settings();
  settings.snapshot_timeout = 300ms;
  RelayHarness h(settings);
  Joined ann = h.must_join("Ann"), bob = h.must_join("Bob"), dan = h.must_join("Dan");
  ASSERT_TRUE(h.send(ann, client::SceneOpen{scene_path, std::nullopt}));
  EXPECT_EQ(h.receive_until<server::SceneReady>(ann),
            (server::SceneReady{scene_path, 0, std::nullopt, false}));
  ASSERT_TRUE(h.send(ann, client::SceneOp{scene_path, 1, {7}}));
  EXPECT_EQ(h.receive_until<server::SceneOp>(ann).seq, 1u);

  // Bob opens: Ann is asked and answers with the scene at seq 1.
  ASSERT_TRUE(h.send(bob, client::SceneOpen{scene_path, std::nullopt}));
  auto wanted = h.receive_until<server::SnapshotWanted>(ann);
  ASSERT_TRUE(h.send(ann, client::Snapshot{scene_path, wanted.req, 1, {1, 1}}));
  EXPECT_EQ(h.receive_until<server::SceneReady>(bob),
            (server::SceneReady{scene_path, 1, Bytes{1, 1}, false}));

  // Dan opens: Ann is asked but stays silent, so Bob is asked next under a new number.
  ASSERT_TRUE(h.send(dan, client::SceneOpen{scene_path, std::nullopt}));
  auto ignored = h.receive_until<server::SnapshotWanted>(ann);
  ASSERT_TRUE(h.send(ann, client::SceneOp{scene_path, 2, {8}}));  // logged while Dan waits
  auto asked = h.receive_until<server::SnapshotWanted>(bob);
  EXPECT_NE(asked.req, ignored.req);
  ASSERT_TRUE(h.send(ann, client::Snapshot{scene_path, ignored.req, 2, {0}}));  // too late
  ASSERT_TRUE(h.send(bob, client::Snapshot{scene_path, asked.req, 1, {2, 2}}));
  EXPECT_EQ(h.receive_until<server::SceneReady>(dan),
            (server::SceneReady{scene_path, 1, Bytes{2, 2}, false}));
  auto caught_up = h.receive_until<server::SceneOp>(dan);
  EXPECT_EQ(caught_up.seq, 2u);
  EXPECT_EQ(caught_up.from, ann.you);
  EXPECT_TRUE(only<server::SceneReady>(drain(h, dan)).empty());  // Ann's late answer dropped
}

TEST(SceneSessions, ProviderThatLeavesHandsTheRequestOn) {
  RelayHarness h;
  Joined ann = h.must_join("Ann"), bob = h.must_join("Bob");
  ASSERT_TRUE(h.send(ann, client::SceneOpen{scene_path, std::nullopt}));
  h.receive_until<server::SceneReady>(ann);
  ASSERT_TRUE(h.send(bob, client::SceneOpen{scene_path, std::nullopt}));
  h.receive_until<server::SnapshotWanted>(ann);
  ASSERT_TRUE(h.send(ann, client::Leave{}));
  // Nobody else has the scene: Bob gets it without a snapshot, before Ann's PeerLeft.
  auto ready = h.receive(bob);
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<server::SceneReady>(*ready),
            (server::SceneReady{scene_path, 0, std::nullopt, false}));
  EXPECT_EQ(h.receive_until<server::PeerLeft>(bob).id, ann.you);
}

}  // namespace
}  // namespace velmora::testing
