// Scene logic of the room: opening (fresh, resumed, by snapshot), the operation log, providers
// that leave or don't answer, and the payload limits.

#include <gtest/gtest.h>

#include "relay/room_messages.hpp"
#include "support/room_fixture.hpp"

namespace velmora::testing {
namespace {

const std::string scene_path = "res://main.tscn";

Envelopes open(Room& room, std::uint16_t peer, std::optional<std::uint64_t> since = {}) {
  return dispatch_peer_message(room, peer, client::SceneOpen{scene_path, since});
}

Envelopes op(Room& room, std::uint16_t peer, std::uint32_t id, std::size_t size = 3) {
  return dispatch_peer_message(room, peer, client::SceneOp{scene_path, id, Bytes(size, 7)});
}

// Makes `subscribers` the scene's followers, counting them as the room counts who follows what.
void set_followers(Room& room, SceneState& scene, std::set<std::uint16_t> subscribers) {
  for (std::uint16_t peer : scene.subscribers) --room.scenes_open[peer];
  scene.subscribers = std::move(subscribers);
  for (std::uint16_t peer : scene.subscribers) ++room.scenes_open[peer];
}

// A scene at `seq`, holding a slot, whose log holds `first`..`seq`, followed by the given
// subscribers.
SceneState& scene_with_log(Room& room, std::uint64_t first, std::uint64_t seq,
                           std::set<std::uint16_t> subscribers) {
  SceneState& scene = room.scenes[scene_path];
  if (!scene.holds_slot) ++room.scene_slots;
  scene.holds_slot = true;
  scene.seq = seq;
  for (std::uint64_t s = first; s <= seq; ++s) {
    scene.log.push_back(LoggedOp{s, static_cast<std::uint32_t>(s), 2, Bytes{1}});
    scene.log_bytes += 1;
  }
  set_followers(room, scene, std::move(subscribers));
  return scene;
}

std::vector<std::uint64_t> op_seqs(const Envelopes& envelopes) {
  std::vector<std::uint64_t> seqs;
  for (const auto& [m, to] : messages_of<server::SceneOp>(envelopes)) seqs.push_back(m.seq);
  return seqs;
}

TEST(SceneOpen, FirstOpenStartsFreshAndOpsAreNumberedAndEchoed) {
  Room room = room_with({{1, Role::Editor}, {2, Role::Editor}});
  auto ready = messages_of<server::SceneReady>(open(room, 1));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].first, (server::SceneReady{scene_path, 0, std::nullopt, false}));
  open(room, 2, 0);  // resumes at 0 without a provider's help
  auto echoed = messages_of<server::SceneOp>(op(room, 1, 77));
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].first.seq, 1u);
  EXPECT_EQ(echoed[0].first.from, 1);
  EXPECT_EQ(echoed[0].first.id, 77u);
  EXPECT_EQ(echoed[0].second, (std::vector<std::uint16_t>{1, 2}));  // the sender too
}

TEST(SceneOpen, AsksTheLowestEditorElseTheLowestSubscriber) {
  Room room =
      room_with({{2, Role::Editor}, {3, Role::Viewer}, {4, Role::Viewer}, {5, Role::Editor}});
  scene_with_log(room, 1, 4, {2, 3});
  auto wanted = messages_of<server::SnapshotWanted>(open(room, 5));
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].second, std::vector<std::uint16_t>{2});
  EXPECT_EQ(room.scenes[scene_path].waiting.at(5).provider, 2);

  leave_scene(room, 5, scene_path);  // 5's wait ends
  set_followers(room, room.scenes[scene_path], {3, 4});
  wanted = messages_of<server::SnapshotWanted>(open(room, 5));
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].second, std::vector<std::uint16_t>{3});
}

TEST(SceneOpen, ReopenDecisionsBySinceAndLog) {
  struct Case {
    const char* name;
    std::uint64_t log_first;
    std::set<std::uint16_t> others;
    std::optional<std::uint64_t> since;
    bool snapshot_asked;
    bool resumed;
    std::vector<std::uint64_t> ops;
  };
  const std::vector<Case> cases = {
      {"since equals seq, nobody else", 12, {}, 20, false, true, {}},
      {"since equals seq, editor there", 12, {2}, 20, false, true, {}},
      {"log starts two past since: snapshot", 12, {2}, 10, true, false, {}},
      {"log starts right after since: resume",
       11,
       {2},
       10,
       false,
       true,
       {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"only subscriber, since below seq: fresh", 11, {}, 10, false, false, {}},
      {"no since, editor there: snapshot", 1, {2}, std::nullopt, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room = room_with({{2, Role::Editor}, {5, Role::Editor}});
    scene_with_log(room, c.log_first, 20, c.others);
    auto out = open(room, 5, c.since);
    EXPECT_EQ(messages_of<server::SnapshotWanted>(out).size(), c.snapshot_asked ? 1u : 0u);
    auto ready = messages_of<server::SceneReady>(out);
    if (c.snapshot_asked) {
      EXPECT_TRUE(ready.empty());
      continue;
    }
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].first.seq, 20u);
    EXPECT_EQ(ready[0].first.resumed, c.resumed);
    EXPECT_FALSE(ready[0].first.snapshot);
    EXPECT_EQ(op_seqs(out), c.ops);
  }
}

TEST(SceneOpen, UnknownSceneResumesFromZeroOnlyAndFreshStartEmptiesLog) {
  Room room = room_with({{1, Role::Editor}});
  auto ready = messages_of<server::SceneReady>(open(room, 1, 0));
  EXPECT_EQ(ready.at(0).first, (server::SceneReady{scene_path, 0, std::nullopt, true}));
  Room other = room_with({{1, Role::Editor}});
  ready = messages_of<server::SceneReady>(open(other, 1, 5));
  EXPECT_EQ(ready.at(0).first, (server::SceneReady{scene_path, 0, std::nullopt, false}));
}

TEST(SceneSnapshot, HandsOverWithTheLogAfterTheSnapshotsSeq) {
  struct Case {
    const char* name;
    std::uint64_t snapshot_seq;
    std::uint64_t ready_seq;
    std::vector<std::uint64_t> ops;
  };
  const std::vector<Case> cases = {
      {"behind the scene", 40, 40, {41, 42, 43, 44, 45}},
      {"claims the future", 50, 45, {}},
      {"older than the log",
       20,
       20,
       {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room = room_with({{2, Role::Editor}, {5, Role::Editor}});
    scene_with_log(room, 30, 45, {2});
    const std::uint32_t req = messages_of<server::SnapshotWanted>(open(room, 5)).at(0).first.req;
    // Only the asked provider's answer with the right number counts.
    EXPECT_TRUE(dispatch_peer_message(room, 5, client::Snapshot{scene_path, req, 1, {9}}).empty());
    EXPECT_TRUE(
        dispatch_peer_message(room, 2, client::Snapshot{scene_path, req + 1, 1, {9}}).empty());
    auto out =
        dispatch_peer_message(room, 2, client::Snapshot{scene_path, req, c.snapshot_seq, {9}});
    auto ready = messages_of<server::SceneReady>(out);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].second, std::vector<std::uint16_t>{5});
    EXPECT_EQ(ready[0].first.seq, c.ready_seq);
    EXPECT_EQ(ready[0].first.snapshot, Bytes{9});
    EXPECT_EQ(op_seqs(out), c.ops);
    EXPECT_TRUE(room.scenes[scene_path].subscribers.contains(5));
  }
}

TEST(SceneSnapshot, OpsMadeWhileWaitingAreLoggedNotSentAndFollowTheSnapshot) {
  Room room = room_with({{2, Role::Editor}, {5, Role::Editor}});
  open(room, 2);
  op(room, 2, 1);
  const std::uint32_t req = messages_of<server::SnapshotWanted>(open(room, 5)).at(0).first.req;
  auto during = messages_of<server::SceneOp>(op(room, 2, 2));
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].second, std::vector<std::uint16_t>{2});
  auto out = dispatch_peer_message(room, 2, client::Snapshot{scene_path, req, 1, {}});
  EXPECT_EQ(op_seqs(out), std::vector<std::uint64_t>{2});
}

TEST(SceneProvider, LeavingOrSilentProviderPassesTheRequestOn) {
  Room room;
  for (std::uint16_t id : {2, 3, 5, 7}) add_person(room, id, id == 3 ? Role::Viewer : Role::Editor);
  scene_with_log(room, 1, 9, {2, 3});
  const std::uint32_t first = messages_of<server::SnapshotWanted>(open(room, 7)).at(0).first.req;

  // Provider 2 closes the scene: viewer 3 is asked under a new number.
  auto moved = messages_of<server::SnapshotWanted>(
      dispatch_peer_message(room, 2, client::SceneClose{scene_path}));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].second, std::vector<std::uint16_t>{3});
  EXPECT_NE(moved[0].first.req, first);
  // The old number no longer matches anything (a watchdog for it finds nothing).
  EXPECT_TRUE(retry_snapshot_request(room, scene_path, first).empty());

  // 3 stays silent: the retry finds nobody else, so 7 gets the scene as it stands.
  auto opened =
      messages_of<server::SceneReady>(retry_snapshot_request(room, scene_path, moved[0].first.req));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, (server::SceneReady{scene_path, 9, std::nullopt, false}));
  EXPECT_TRUE(room.scenes[scene_path].subscribers.contains(7));
  // A late snapshot from 3 is dropped.
  EXPECT_TRUE(
      dispatch_peer_message(room, 3, client::Snapshot{scene_path, moved[0].first.req, 9, {1}})
          .empty());
}

TEST(SceneProvider, SilentProvidersAreAskedInTurn) {
  Room room;
  for (std::uint16_t id : {3, 5, 7}) add_person(room, id, Role::Editor);
  scene_with_log(room, 1, 2, {3, 5});
  auto req = messages_of<server::SnapshotWanted>(open(room, 7)).at(0).first.req;
  std::vector<std::uint16_t> asked;
  for (int i = 0; i < 3; ++i) {
    auto next = messages_of<server::SnapshotWanted>(retry_snapshot_request(room, scene_path, req));
    ASSERT_EQ(next.size(), 1u);
    asked.push_back(next[0].second.at(0));
    req = next[0].first.req;
  }
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{5, 3, 5}));
}

TEST(SceneLog, LastSubscriberLeavingEmptiesLogButKeepsSeq) {
  Room room = room_with({{1, Role::Editor}});
  open(room, 1);
  for (std::uint32_t i = 0; i < 5; ++i) op(room, 1, i);
  dispatch_peer_message(room, 1, client::SceneClose{scene_path});
  const SceneState& scene = room.scenes[scene_path];
  EXPECT_TRUE(scene.log.empty());
  EXPECT_EQ(scene.log_bytes, 0u);
  EXPECT_EQ(scene.seq, 5u);
}

TEST(SceneLog, TrimsByCountAndByBytes) {
  Room room = room_with({{1, Role::Editor}});
  open(room, 1);
  for (std::uint32_t i = 0; i < 20001; ++i) op(room, 1, i, 1);
  const SceneState& scene = room.scenes[scene_path];
  EXPECT_EQ(scene.log.size(), 20000u);
  EXPECT_EQ(scene.log.front().seq, 2u);

  Room big = room_with({{1, Role::Editor}});
  open(big, 1);
  for (std::uint32_t i = 0; i < 17; ++i) op(big, 1, i, max_scene_op_bytes);
  EXPECT_EQ(big.scenes[scene_path].log.size(), 16u);
  EXPECT_EQ(big.scenes[scene_path].log_bytes, 16 * max_scene_op_bytes);
}

// The logs of all scenes together stay within their bound (lowered for the test to 1 MiB): past
// it the largest log gives up its oldest operations while a smaller one keeps all of its own.
// Another editor resuming from before what is left of the larger gets a snapshot instead; in
// the smaller it resumes from the log.
TEST(SceneLog, AllLogsTogetherStayWithinTheirBoundTheLargestGivingUpFirst) {
  Room room = room_with({{1, Role::Editor}, {2, Role::Editor}});
  room.scene_logs_budget = 1024 * 1024;
  const std::string large = "res://large.tscn";
  const std::string small = "res://small.tscn";
  for (const std::string& at : {large, small}) {
    dispatch_peer_message(room, 1, client::SceneOpen{at, std::nullopt});
  }
  for (std::uint32_t i = 0; i < 20; ++i) {
    dispatch_peer_message(room, 1, client::SceneOp{small, i, Bytes(16 * 1024, 1)});
  }
  for (std::uint32_t i = 0; i < 100; ++i) {
    dispatch_peer_message(room, 1, client::SceneOp{large, i, Bytes(16 * 1024, 2)});
  }
  const SceneState& kept = room.scenes[small];
  const SceneState& trimmed = room.scenes[large];
  EXPECT_LE(room.scene_log_bytes, room.scene_logs_budget);
  EXPECT_EQ(room.scene_log_bytes, kept.log_bytes + trimmed.log_bytes);
  EXPECT_EQ(kept.log.size(), 20u);
  EXPECT_EQ(trimmed.log.back().seq, 100u);
  EXPECT_GT(trimmed.log.front().seq, 2u);

  auto asked = messages_of<server::SnapshotWanted>(
      dispatch_peer_message(room, 2, client::SceneOpen{large, 1}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, std::vector<std::uint16_t>{1});
  auto resumed =
      messages_of<server::SceneReady>(dispatch_peer_message(room, 2, client::SceneOpen{small, 1}));
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0].first.resumed);
}

TEST(SceneRights, ViewersMayNoteButNotChange) {
  Room room = room_with({{1, Role::Editor}, {2, Role::Viewer}});
  open(room, 1);
  open(room, 2, 0);
  auto refused = messages_of<server::NotAllowed>(op(room, 2, 1));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first.reason, "viewers can't change scenes");
  EXPECT_EQ(room.scenes[scene_path].seq, 0u);
  EXPECT_TRUE(dispatch_peer_message(room, 2, client::SceneLive{scene_path, {1}}).empty());
  auto note = messages_of<server::SceneNote>(
      dispatch_peer_message(room, 2, client::SceneNote{scene_path, {1}}));
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].second, std::vector<std::uint16_t>{1});
  // Someone no longer in the room is refused like a viewer.
  auto gone = messages_of<server::NotAllowed>(op(room, 9, 1));
  EXPECT_EQ(gone.size(), 1u);
}

TEST(SceneLimits, PayloadsAtTheLimitPassOneByteMoreIsDropped) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::function<Envelopes(Room&, std::size_t)> send;
  };
  const std::vector<Case> cases = {
      {"operation", max_scene_op_bytes, [](Room& r, std::size_t n) { return op(r, 1, 1, n); }},
      {"live", max_scene_live_bytes,
       [](Room& r, std::size_t n) {
         return dispatch_peer_message(r, 1, client::SceneLive{scene_path, Bytes(n, 1)});
       }},
      {"note", max_scene_live_bytes,
       [](Room& r, std::size_t n) {
         return dispatch_peer_message(r, 1, client::SceneNote{scene_path, Bytes(n, 1)});
       }},
      {"snapshot", max_snapshot_bytes,
       [](Room& r, std::size_t n) {
         auto req = r.scenes[scene_path].waiting.at(3).req;
         return dispatch_peer_message(r, 1, client::Snapshot{scene_path, req, 0, Bytes(n, 1)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size : {c.limit + 1, c.limit}) {
      Room room;
      for (std::uint16_t id : {1, 2, 3}) add_person(room, id, Role::Editor);
      open(room, 1);
      open(room, 2, 0);
      open(room, 3);  // waits for a snapshot from 1
      EXPECT_EQ(c.send(room, size).empty(), size > c.limit) << size;
    }
  }
}

TEST(SceneLimits, RequestNumbersWrapAndBadPathsAreIgnored) {
  Room room = room_with({{1, Role::Editor}});
  EXPECT_TRUE(dispatch_peer_message(room, 1, client::SceneOpen{"/etc/passwd", {}}).empty());

  Room wrap = room_with({{1, Role::Editor}, {2, Role::Editor}, {3, Role::Editor}});
  open(wrap, 1);
  wrap.next_snapshot_request = UINT32_MAX;
  EXPECT_EQ(messages_of<server::SnapshotWanted>(open(wrap, 2)).at(0).first.req, UINT32_MAX);
  EXPECT_EQ(messages_of<server::SnapshotWanted>(open(wrap, 3)).at(0).first.req, 1u);
}

// The scene slots: a viewer's opens take none (up to its own limit, past which it is told so),
// and a scene only it had open goes when it closes it; slots of scenes nobody has open any more
// go to new paths, the longest closed first, and keep their sequence number until then; when
// every slot's scene is open, an editor's open of a new path is answered with the reason; a
// viewer promoted since opening a scene without a slot gets one with its first operation.
TEST(SceneLimits, ViewersTakeNoSlotsClosedScenesAreFreedAndRefusalsAreAnswered) {
  Room room = room_with({{1, Role::Editor}, {2, Role::Editor}, {9, Role::Viewer}});
  auto path = [](const char* kind, std::size_t i) {
    return "res://" + std::string(kind) + std::to_string(i) + ".tscn";
  };
  auto open_at = [&](std::uint16_t peer, const std::string& at) {
    return dispatch_peer_message(room, peer, client::SceneOpen{at, {}});
  };
  auto refusal = [](const Envelopes& out) {
    auto refused = messages_of<server::NotAllowed>(out);
    return refused.size() == 1 ? refused[0].first.reason : "";
  };
  for (std::size_t i = 0; i < max_scenes_open_per_peer; ++i) {
    ASSERT_EQ(messages_of<server::SceneReady>(open_at(9, path("v", i))).size(), 1u);
  }
  EXPECT_EQ(refusal(open_at(9, path("v", max_scenes_open_per_peer))),
            too_many_open_scenes_reason());
  EXPECT_EQ(room.scene_slots, 0u);
  for (std::size_t i = 0; i < max_scenes_open_per_peer; ++i) leave_scene(room, 9, path("v", i));
  EXPECT_FALSE(room.scenes.contains(path("v", 0)));

  // Editors fill every slot, 32 each (none past its fair share).
  auto filler = [](std::size_t i) { return static_cast<std::uint16_t>(100 + i % max_people); };
  for (std::size_t i = 0; i < max_scenes; ++i) {
    add_person(room, filler(i), Role::Editor);
    ASSERT_EQ(messages_of<server::SceneReady>(open_at(filler(i), path("e", i))).size(), 1u) << i;
  }
  dispatch_peer_message(room, filler(2), client::SceneOp{path("e", 2), 1, Bytes{1}});
  EXPECT_EQ(refusal(open_at(2, "res://new.tscn")), too_many_scenes_reason());
  EXPECT_FALSE(room.scenes.contains("res://new.tscn"));
  // Two are closed, the fifth before the second: the fifth's slot goes first; the second keeps
  // its number meanwhile, so reopening it resumes.
  leave_scene(room, filler(5), path("e", 5));
  leave_scene(room, filler(2), path("e", 2));
  EXPECT_FALSE(messages_of<server::SceneReady>(open_at(2, "res://new.tscn")).empty());
  EXPECT_FALSE(room.scenes.contains(path("e", 5)));
  auto resumed = messages_of<server::SceneReady>(
      dispatch_peer_message(room, 2, client::SceneOpen{path("e", 2), 1}));
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0].first.resumed);
  EXPECT_EQ(refusal(open_at(2, "res://newer.tscn")), too_many_scenes_reason());

  // A viewer's scene without a slot: once promoted, its first operation needs one.
  ASSERT_EQ(messages_of<server::SceneReady>(open_at(9, path("v", 1))).size(), 1u);
  room.peers[9].role = Role::Editor;
  EXPECT_EQ(refusal(dispatch_peer_message(room, 9, client::SceneOp{path("v", 1), 1, Bytes{1}})),
            too_many_scenes_reason());
  leave_scene(room, filler(7), path("e", 7));
  EXPECT_EQ(messages_of<server::SceneOp>(
                dispatch_peer_message(room, 9, client::SceneOp{path("v", 1), 1, Bytes{1}}))
                .size(),
            1u);
  EXPECT_EQ(room.scene_slots, max_scenes);
}

}  // namespace
}  // namespace velmora::testing
