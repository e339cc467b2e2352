// What the reader does with each relay message: the roster, other people's presence, events,
// document deliveries, the ping time, file messages, and what waits when poll() is behind.

#include "net/reader.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
// A fixed clock, so each routing result is repeatable; the Pong cases below work out their
// timestamps from this same instant in microseconds.
const auto now = std::chrono::system_clock::time_point(1'700'000'000s);

// Only the id and the role vary between calls; the name is "P" followed by the id, so peer(5) is
// named "P5".
PeerInfo peer(std::uint16_t id, Role role = Role::Editor) {
  return PeerInfo{id, "P" + std::to_string(id), 0x112233, Via::Lan, std::nullopt, false, role};
}

// Takes the message by value and hands route_message a local, so a call can be written with a
// temporary; the fixed `now` is always used.
Routed route(SharedState& state, ServerMessage message) {
  return route_message(state, message, now);
}

// std::get throws if the event is not a Roster, which fails the test rather than reading a wrong
// alternative.
std::vector<std::uint16_t> roster_ids(const NetEvent& event) {
  std::vector<std::uint16_t> ids;
  for (const auto& p : std::get<net_event::Roster>(event).peers) ids.push_back(p.id);
  return ids;
}

// Each roster change queues one full Roster event in ascending id order. Trace: join 5 gives [5];
// join 2 gives [2,5]; update 7 gives [2,5,7]; join 5 again gives [2,5,7] with 5 now Admin; leave 7
// gives [2,5]; leave 9 gives [2,5] again. That makes six events.
TEST(Routing, RosterMessagesKeepTheRosterAndQueueItWholeInIdOrder) {
  SharedState state;
  state.me = 2;
  route(state, server::PeerJoined{peer(5)});
  route(state, server::PeerJoined{peer(2)});
  route(state, server::PeerUpdated{peer(7, Role::Viewer)});  // not listed yet: added
  route(state, server::PeerJoined{peer(5, Role::Admin)});    // listed: replaced
  // Gives 7 a presence record so the test can see that leaving also removes it.
  state.remote_presence[7] = PresenceLive{};
  route(state, server::PeerLeft{7});
  route(state, server::PeerLeft{9});  // not listed: only the event
  ASSERT_EQ(state.events.size(), 6u);
  EXPECT_EQ(roster_ids(state.events[0]), (std::vector<std::uint16_t>{5}));
  EXPECT_EQ(roster_ids(state.events[3]), (std::vector<std::uint16_t>{2, 5, 7}));
  EXPECT_EQ(roster_ids(state.events[5]), (std::vector<std::uint16_t>{2, 5}));
  EXPECT_EQ(state.roster.at(5).role, Role::Admin);
  EXPECT_FALSE(state.remote_presence.contains(7));
}

// own_viewer is set only when a PeerUpdated carries the id in state.me (2 here), and then tells
// whether the new role is Viewer. A join of the own id or an update for another id leaves it
// empty.
TEST(Routing, OnlyAnUpdateOfTheOwnEntryTellsTheFileThreadTheRole) {
  struct Case {
    const char* name;
    ServerMessage message;
    std::optional<bool> own_viewer;
  };
  const Case cases[] = {
      {"own entry made viewer", server::PeerUpdated{peer(2, Role::Viewer)}, true},
      {"own entry made editor", server::PeerUpdated{peer(2, Role::Editor)}, false},
      {"someone else's update", server::PeerUpdated{peer(3, Role::Viewer)}, std::nullopt},
      {"own entry joining", server::PeerJoined{peer(2, Role::Viewer)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedState state;
    state.me = 2;
    EXPECT_EQ(route(state, c.message).own_viewer, c.own_viewer);
  }
}

// Live presence only overwrites the sender's entry in remote_presence and queues no event. A State
// message does queue an event, and it does so only when its bytes decode.
TEST(Routing, PresenceReplacesTheSendersRecordAndBadPayloadsAreDropped) {
  SharedState state;
  PresenceLive first{1, {}, {}};
  first.values[0] = 1.5f;
  PresenceLive second{2, {}, {}};
  route(state, server::Presence{4, presence_live_to_bytes(first)});
  EXPECT_EQ(state.remote_presence.at(4), first);
  route(state, server::Presence{4, {9, 9}});  // doesn't decode: the old record stays
  EXPECT_EQ(state.remote_presence.at(4), first);
  route(state, server::Presence{4, presence_live_to_bytes(second)});
  EXPECT_EQ(state.remote_presence.at(4), second);
  EXPECT_TRUE(state.events.empty());

  PresenceState status{"Script", "res://a.tscn", {"Node"}, "res://a.gd", ""};
  route(state, server::State{4, presence_state_to_bytes(status)});
  // {0xff} does not decode as a status, so no second event is queued.
  route(state, server::State{4, {0xff}});
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(std::get<net_event::State>(state.events[0]), (net_event::State{4, status}));
}

// Each case starts from a fresh state and expects at most one event and at most one delivery.
// DocState and DocUpdate become deliveries rather than events. No case changes the roster.
TEST(Routing, MessagesBecomeEventsAndDeliveries) {
  struct Case {
    const char* name;
    ServerMessage message;
    std::optional<NetEvent> event;
    std::optional<DocDelivery> delivery;
  };
  const Case cases[] = {
      {"requests",
       server::Requests{{RequestInfo{3, "Bo", {}, Via::Lan, true, "AB12"}}},
       net_event::Requests{{RequestInfo{3, "Bo", {}, Via::Lan, true, "AB12"}}},
       {}},
      {"blocked", server::Blocked{{"a@b.c"}}, net_event::Blocked{{"a@b.c"}}, {}},
      {"not allowed", server::NotAllowed{"no"}, net_event::NotAllowed{"no"}, {}},
      {"scene ready",
       server::SceneReady{"s", 4, Bytes{1}, true},
       net_event::SceneReady{"s", 4, Bytes{1}, true},
       {}},
      {"scene op", server::SceneOp{"s", 5, 2, 9, {7}}, net_event::SceneOp{"s", 5, 2, 9, {7}}, {}},
      {"scene note", server::SceneNote{"s", 2, {3}}, net_event::SceneNote{"s", 2, {3}}, {}},
      {"snapshot wanted", server::SnapshotWanted{"s", 8}, net_event::SnapshotWanted{"s", 8}, {}},
      {"doc state",
       server::DocState{"res://a.gd", {1, 2}},
       {},
       DocDelivery{"res://a.gd", DocDeliveryKind::State, {1, 2}}},
      {"doc update",
       server::DocUpdate{"res://a.gd", 3, {4}},
       {},
       DocDelivery{"res://a.gd", DocDeliveryKind::Update, {4}}},
      {"a second welcome", server::Welcome{}, {}, {}},
      {"pending", server::Pending{"wait"}, {}, {}},
      {"a file message without a file thread", server::FileGone{"a.txt"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedState state;
    ServerMessage message = c.message;
    (void)route_message(state, message, now);
    EXPECT_EQ(state.events.size(), c.event ? 1u : 0u);
    if (c.event && !state.events.empty()) {
      EXPECT_EQ(state.events[0], *c.event);
    }
    EXPECT_EQ(state.deliveries.size(), c.delivery ? 1u : 0u);
    if (c.delivery && !state.deliveries.empty()) {
      EXPECT_EQ(state.deliveries[0], *c.delivery);
    }
    EXPECT_TRUE(state.roster.empty());
  }
}

// Denied carries its reason back to the caller. File-list, file-data and file-change messages come
// back as ForFiles without queuing anything here.
TEST(Routing, DeniedEndsTheReaderAndFileMessagesGoToTheFileThread) {
  SharedState state;
  Routed denied = route(state, server::Denied{"you were removed from the session"});
  EXPECT_EQ(denied.kind, Routed::Denied);
  EXPECT_EQ(denied.reason, "you were removed from the session");
  const ServerMessage files[] = {server::FilesList{},
                                 server::FilesOff{"x"},
                                 server::FileData{},
                                 server::FileGone{"a"},
                                 server::FileChanged{"a", 0, {}},
                                 server::FileRefused{"a", "no"},
                                 server::Pong{order_mark_bit | 7}};
  for (const auto& message : files) {
    ServerMessage copy = message;
    EXPECT_EQ(route_message(state, copy, now).kind, Routed::ForFiles) << copy.index();
  }
  EXPECT_TRUE(state.events.empty());
  EXPECT_EQ(state.ping_ms, 0);  // the order mark's pong is no ping time
}

// The ping is now minus t in microseconds, divided by 1000: 12500 µs gives 12.5 ms. A t at or
// after now gives 0. Every case also queues exactly one Ping event with the same value.
TEST(Routing, PongGivesThePingTimeNeverBelowZero) {
  const auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  struct Case {
    const char* name;
    std::uint64_t t;
    double ms;
  };
  const Case cases[] = {{"12.5 ms ago", static_cast<std::uint64_t>(now_us - 12500), 12.5},
                        {"later than the local clock", static_cast<std::uint64_t>(now_us + 5), 0},
                        {"just now", static_cast<std::uint64_t>(now_us), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedState state;
    route(state, server::Pong{c.t});
    EXPECT_DOUBLE_EQ(state.ping_ms, c.ms);
    ASSERT_EQ(state.events.size(), 1u);
    EXPECT_DOUBLE_EQ(std::get<net_event::Ping>(state.events[0]).ms, c.ms);
  }
}

// A new SceneLive removes the queued one with the same scene and sender and is appended at the
// back. Here A/2 {1} is gone, and A/2 {4} comes after the SceneOp, so four events remain.
TEST(Routing, OnlyTheNewestLiveSceneDataOfASceneAndSenderStaysQueued) {
  SharedState state;
  route(state, server::SceneLive{"A", 2, {1}});
  route(state, server::SceneLive{"A", 3, {2}});
  route(state, server::SceneLive{"B", 2, {3}});
  route(state, server::SceneOp{"A", 1, 2, 1, {}});
  route(state, server::SceneLive{"A", 2, {4}});
  ASSERT_EQ(state.events.size(), 4u);
  EXPECT_EQ(state.events[0], NetEvent(net_event::SceneLive{"A", 3, {2}}));
  EXPECT_EQ(state.events[1], NetEvent(net_event::SceneLive{"B", 2, {3}}));
  EXPECT_TRUE(std::holds_alternative<net_event::SceneOp>(state.events[2]));
  EXPECT_EQ(state.events[3], NetEvent(net_event::SceneLive{"A", 2, {4}}));
}

// Fills the event queue to max_queued_events. After that, a SceneOp is refused with Full and its
// op bytes stay {5}, so the caller can route the same message again.
TEST(Routing, AFullQueueLeavesTheMessageUntouchedForTheNextTry) {
  SharedState state;
  for (std::size_t i = 0; i < max_queued_events; ++i) {
    ASSERT_EQ(queue_event(state, net_event::SceneOp{"s", i, 1, 1, {}}), Queued::Yes);
  }
  ServerMessage op = server::SceneOp{"s", 99, 1, 1, {5}};
  EXPECT_EQ(route_message(state, op, now).kind, Routed::Full);
  EXPECT_EQ(std::get<server::SceneOp>(op).op, Bytes{5});
  // A presence-like message is dropped rather than held.
  EXPECT_EQ(route(state, server::Pong{1}).kind, Routed::Done);

  // The delivery queue has its own limit, max_queued_deliveries, and a DocUpdate that meets a full
  // delivery queue also comes back Full with its update bytes untouched.
  for (std::size_t i = 0; i < max_queued_deliveries; ++i) {
    ASSERT_EQ(queue_delivery(state, {"res://a.gd", DocDeliveryKind::Update, {1}}), Queued::Yes);
  }
  ServerMessage update = server::DocUpdate{"res://a.gd", 2, {6, 6}};
  EXPECT_EQ(route_message(state, update, now).kind, Routed::Full);
  EXPECT_EQ(std::get<server::DocUpdate>(update).update, (Bytes{6, 6}));
}

}  // namespace
}  // namespace velmora
