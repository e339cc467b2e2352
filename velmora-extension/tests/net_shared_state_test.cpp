// The shared state's queues: bounds that drop presence-like events first and hold back the
// rest, and the session generation that keeps a replaced session from writing.

#include "net/shared_state.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

NetEvent scene_op(std::uint64_t seq) {
  return net_event::SceneOp{"res://a.tscn", seq, 2, 1, {}};
}

NetEvent status_event() {
  return net_event::Status{"m", "s", SessionState::Connected};
}

TEST(EventQueue, FullQueueDropsOldestPresenceLikeEventsFirst) {
  SharedState state;
  // One ping at the front, then ops: the ping makes room for one more op, then ops wait.
  ASSERT_EQ(queue_event(state, net_event::Ping{1}), Queued::Yes);
  for (std::size_t i = 1; i < max_queued_events; ++i) {
    ASSERT_EQ(queue_event(state, scene_op(i)), Queued::Yes);
  }
  EXPECT_EQ(queue_event(state, scene_op(99999)), Queued::Yes);
  EXPECT_FALSE(std::holds_alternative<net_event::Ping>(state.events.front()));
  EXPECT_EQ(state.events.size(), max_queued_events);
  // Nothing left that may go: an op or a link waits, presence-like events are dropped.
  EXPECT_EQ(queue_event(state, scene_op(100000)), Queued::Full);
  EXPECT_EQ(queue_event(state, net_event::Ping{2}), Queued::Dropped);
  EXPECT_EQ(queue_event(state, net_event::SceneLive{"res://a.tscn", 2, {1}}), Queued::Dropped);
  EXPECT_EQ(queue_event(state, net_event::Link{"velmora://join?x"}), Queued::Full);
  EXPECT_EQ(state.events.size(), max_queued_events);
  // Events of this computer's own making (a clicked link among them) still go in.
  queue_event_always(state, status_event());
  queue_event_always(state, net_event::Link{"velmora://join?x"});
  EXPECT_EQ(state.events.size(), max_queued_events + 2);
}

TEST(EventQueue, ANewerListReplacesAnOlderOneOnlyWhenFull) {
  SharedState state;
  ASSERT_EQ(queue_event(state, net_event::Roster{}), Queued::Yes);
  ASSERT_EQ(queue_event(state, net_event::Roster{}), Queued::Yes);
  EXPECT_EQ(state.events.size(), 2u);  // room: both stay
  state.events.clear();
  state.event_bytes = 0;
  ASSERT_EQ(queue_event(state, net_event::Lan{}), Queued::Yes);
  for (std::size_t i = 1; i < max_queued_events; ++i) {
    ASSERT_EQ(queue_event(state, scene_op(i)), Queued::Yes);
  }
  // A roster doesn't replace a LAN list; a LAN list does.
  EXPECT_EQ(queue_event(state, net_event::Requests{}), Queued::Full);
  EXPECT_EQ(queue_event(state, net_event::Lan{{LanSession{"n", "a", "", "", 1, true, ""}}}),
            Queued::Yes);
  EXPECT_TRUE(std::holds_alternative<net_event::SceneOp>(state.events.front()));
  EXPECT_EQ(std::get<net_event::Lan>(state.events.back()).sessions.size(), 1u);
}

TEST(EventQueue, BytesAreBoundedAsWellAsCount) {
  SharedState state;
  const Bytes big(std::size_t{8} << 20, 7);
  std::size_t queued = 0;
  while (queue_event(state, net_event::SceneOp{"p", queued, 1, 1, big}) == Queued::Yes) ++queued;
  EXPECT_EQ(queued, max_queued_event_bytes / big.size() - 1);
  EXPECT_LE(state.event_bytes, max_queued_event_bytes);
  // Taking the events empties the count of bytes with them.
  Shared shared;
  shared.with_handle([&](HandleState&, SharedState& kept) { kept = std::move(state); });
  EXPECT_EQ(shared.take_events().size(), queued);
  shared.with_handle([&](HandleState&, SharedState& kept) {
    EXPECT_EQ(kept.event_bytes, 0u);
    EXPECT_EQ(queue_event(kept, net_event::SceneOp{"p", 0, 1, 1, big}), Queued::Yes);
  });
}

TEST(DeliveryQueue, AnEmptyQueueTakesAnyDeliveryAndAFullOneNone) {
  SharedState state;
  const Bytes huge(max_queued_delivery_bytes + 1, 1);
  EXPECT_EQ(queue_delivery(state, {"res://a.gd", DocDeliveryKind::State, huge}), Queued::Yes);
  EXPECT_EQ(queue_delivery(state, {"res://a.gd", DocDeliveryKind::Update, {1}}), Queued::Full);
  clear_deliveries(state);
  for (std::size_t i = 0; i < max_queued_deliveries; ++i) {
    ASSERT_EQ(queue_delivery(state, {"res://a.gd", DocDeliveryKind::Update, {1}}), Queued::Yes);
  }
  EXPECT_EQ(queue_delivery(state, {"res://a.gd", DocDeliveryKind::Update, {1}}), Queued::Full);
  EXPECT_FALSE(delivery_fits(state, 1));
}

TEST(SessionScope, OnlyTheCurrentUncancelledSessionWrites) {
  auto shared = std::make_shared<Shared>();
  for (int joins = 0; joins < 3; ++joins) (void)shared->begin_session();
  SessionScope current{shared, 3};
  SessionScope replaced{shared, 2};
  SessionScope cut_off{shared, 3};
  cut_off.cancelled->store(true);
  struct Case {
    const char* name;
    const SessionScope& scope;
    bool writes;
  };
  const Case cases[] = {{"current", current, true},
                        {"replaced by a newer join", replaced, false},
                        {"cut off after its leave", cut_off, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)shared->take_events();
    push_status(c.scope, SessionState::Idle, {}, "s");
    EXPECT_EQ(shared->take_events().size(), c.writes ? 1u : 0u);
  }
  shared->close();
  EXPECT_FALSE(with_session(current, [](SharedState&) {}));
  shared->with_handle([](HandleState&, SharedState& state) {
    EXPECT_EQ(queue_event(state, status_event()), Queued::Dropped);
  });
}

}  // namespace
}  // namespace velmora
