// The intake gate's rules without sockets: which place is given up when an address or the gate
// is full, how progress and a new address change that, and the handshake allowance per address
// with the handshakes of admitted joiners given back.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "relay/intake_gate.hpp"
#include "relay/relay.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate whose drops write the dropped connection's name into `dropped`.
struct GateRun {
  IntakeGate gate;
  IntakeLimits limits;
  std::vector<std::string> dropped;

  explicit GateRun(std::size_t most, std::size_t most_per_address) {
    limits.max_places = most;
    limits.max_places_per_address = most_per_address;
  }

  std::uint64_t enter(const std::string& name, const std::string& address) {
    auto entry = take_gate_place(gate, limits, address, [this, name] { dropped.push_back(name); });
    run(entry.drops);
    return entry.ticket;
  }

  void run(GateDrops& drops) {
    for (auto& drop : drops) drop();
  }
};

TEST(IntakeGate, AFullAddressGivesUpItsOwnOldestPlace) {
  GateRun g(10, 2);
  g.enter("a1", "10.0.0.1");
  g.enter("b1", "10.0.0.2");
  g.enter("a2", "10.0.0.1");
  g.enter("a3", "10.0.0.1");
  g.enter("a4", "10.0.0.1");
  EXPECT_EQ(g.dropped, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(g.gate.places, 3u);
  EXPECT_EQ(gate_places_of(g.gate, "10.0.0.1"), 2u);
}

TEST(IntakeGate, AFullGateGivesUpThePlaceWithTheLeastRecentProgress) {
  GateRun g(3, 3);
  const auto a = g.enter("a", "10.0.0.1");
  g.enter("b", "10.0.0.2");
  g.enter("c", "10.0.0.3");
  note_gate_progress(g.gate, a);  // a moved on: b is now the idlest
  g.enter("d", "10.0.0.4");
  g.enter("e", "10.0.0.5");
  EXPECT_EQ(g.dropped, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(g.gate.places, 3u);
}

TEST(IntakeGate, AFullGateTakesFromTheAddressHoldingTheMost) {
  // Each step enters a connection (name and address) or, with no address, notes its progress.
  struct Step {
    const char* name;
    const char* address = nullptr;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> dropped;
  };
  const char* a = "10.0.0.1";
  const char* b = "10.0.0.2";
  const char* c = "10.0.0.3";
  const std::vector<Step> full = {{"a1", a}, {"a2", a}, {"a3", a}, {"b1", b}, {"b2", b}, {"c1", c}};
  auto then = [&](std::vector<Step> more) {
    auto steps = full;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const Case cases[] = {
      {"the fullest address gives up its idlest", then({{"d1", "10.0.0.4"}}), {"a1"}},
      {"progress keeps a place longer", then({{"a1"}, {"d1", "10.0.0.4"}}), {"a2"}},
      {"the newcomer's own address, when fullest", then({{"a4", a}}), {"a1"}},
      {"a tie goes to the idlest of their idlest",
       {{"a1", a}, {"b1", b}, {"c1", c}, {"b2", b}, {"a2", a}, {"c2", c}, {"a1"}, {"d1", "d"}},
       {"b1"}},
      {"a new address takes its share, then drops only its own",
       then({{"d1", "d"}, {"d2", "d"}, {"d3", "d"}, {"d4", "d"}}),
       {"a1", "a2", "d1", "d2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRun g(6, 6);
    std::map<std::string, std::uint64_t> tickets;
    for (const auto& step : c.steps) {
      if (step.address) {
        tickets[step.name] = g.enter(step.name, step.address);
      } else {
        note_gate_progress(g.gate, tickets.at(step.name));
      }
    }
    EXPECT_EQ(g.dropped, c.dropped);
    EXPECT_EQ(g.gate.places, 6u);
  }
}

TEST(IntakeGate, AJoinerOutlastsAFloodFromManyAddresses) {
  // The flood's connections keep making progress (they upgrade, they sign in) while the joiner,
  // from an address of its own, works through its handshake.
  for (const std::size_t flooders : {9u, 100u}) {
    SCOPED_TRACE(flooders);
    GateRun g(512, 64);
    auto flood = [&](std::size_t i) {
      const auto ticket = g.enter("flood", "10.1.0." + std::to_string(i % flooders));
      note_gate_progress(g.gate, ticket);
    };
    for (std::size_t i = 0; i < 600; ++i) flood(i);
    g.enter("joiner", "10.2.0.1");
    for (std::size_t i = 0; i < 5000; ++i) flood(i);
    EXPECT_EQ(std::count(g.dropped.begin(), g.dropped.end(), "joiner"), 0);
    EXPECT_EQ(gate_places_of(g.gate, "10.2.0.1"), 1u);
    // Each flooding address holds its share at most.
    for (std::size_t i = 0; i < flooders; ++i) {
      EXPECT_LE(gate_places_of(g.gate, "10.1.0." + std::to_string(i)), 511 / flooders + 1);
    }
  }
}

TEST(IntakeGate, FreedAndDroppedTicketsAreForgotten) {
  GateRun g(1, 1);
  const auto a = g.enter("a", "10.0.0.1");
  const auto b = g.enter("b", "10.0.0.2");  // takes a's place
  EXPECT_EQ(g.dropped, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(free_gate_place(g.gate, a));
  note_gate_progress(g.gate, a);  // ignored
  EXPECT_TRUE(free_gate_place(g.gate, b));
  EXPECT_FALSE(free_gate_place(g.gate, b));
  EXPECT_EQ(g.gate.places, 0u);
  EXPECT_TRUE(g.gate.by_address.empty());
  EXPECT_TRUE(g.gate.by_ticket.empty());
}

TEST(IntakeGate, AMovedPlaceCountsUnderItsNewAddress) {
  // Connections forwarded by the tunnel arrive from this computer, then count under the address
  // the tunnel names for them.
  GateRun g(10, 2);
  const auto t1 = g.enter("t1", "127.0.0.1");
  const auto t2 = g.enter("t2", "127.0.0.1");
  auto drops = move_gate_place(g.gate, g.limits, t1, "198.51.100.7");
  EXPECT_TRUE(drops.empty());
  drops = move_gate_place(g.gate, g.limits, t2, "198.51.100.7");
  EXPECT_TRUE(drops.empty());
  g.enter("local", "127.0.0.1");
  g.enter("local2", "127.0.0.1");
  EXPECT_TRUE(g.dropped.empty());
  // A third from the named address gives up that address's oldest.
  const auto t3 = g.enter("t3", "127.0.0.1");  // 127.0.0.1 now over: "local" goes
  drops = move_gate_place(g.gate, g.limits, t3, "198.51.100.7");
  g.run(drops);
  EXPECT_EQ(g.dropped, (std::vector<std::string>{"local", "t1"}));
  EXPECT_EQ(gate_places_of(g.gate, "198.51.100.7"), 2u);
  EXPECT_EQ(gate_places_of(g.gate, "127.0.0.1"), 1u);
}

TEST(IntakeGate, HandshakesComeInABurstThenOneAnInterval) {
  IntakeGate gate;
  IntakeLimits limits;
  limits.handshake_burst = 3;
  limits.handshake_interval = 10s;
  limits.max_handshake_addresses = 100;
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    Clock::duration at;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"first of the burst", 0s, "10.0.0.1", true},
      {"second", 0s, "10.0.0.1", true},
      {"third", 1s, "10.0.0.1", true},
      {"burst spent", 2s, "10.0.0.1", false},
      {"another address has its own", 2s, "10.0.0.2", true},
      {"one interval on: one more", 10s, "10.0.0.1", true},
      {"but not two", 10s, "10.0.0.1", false},
      {"one interval later, one more", 20s, "10.0.0.1", true},
      {"rested for the whole burst", 60s, "10.0.0.1", true},
      {"again", 60s, "10.0.0.1", true},
      {"and again", 60s, "10.0.0.1", true},
      {"then spent", 60s, "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take_gate_handshake(gate, limits, c.address, t0 + c.at), c.allowed);
  }
}

TEST(IntakeGate, RememberedAddressesStayBounded) {
  IntakeGate gate;
  IntakeLimits limits;
  limits.handshake_burst = 1;
  limits.handshake_interval = 10s;
  limits.max_handshake_addresses = 8;
  const auto t0 = Clock::now();
  // Rested addresses are forgotten first: a busy one keeps its count.
  EXPECT_TRUE(take_gate_handshake(gate, limits, "busy", t0 + 15s));
  for (int i = 0; i < 7; ++i) take_gate_handshake(gate, limits, "old" + std::to_string(i), t0);
  EXPECT_TRUE(take_gate_handshake(gate, limits, "new", t0 + 16s));
  EXPECT_EQ(gate.handshakes.size(), 2u);
  EXPECT_FALSE(take_gate_handshake(gate, limits, "busy", t0 + 16s));
  // Many addresses at once: all are forgotten, and memory stays within the limit.
  for (int i = 0; i < 1000; ++i) take_gate_handshake(gate, limits, std::to_string(i), t0 + 17s);
  EXPECT_LE(gate.handshakes.size(), 8u);
}

// The host's limits for handshakes.
IntakeLimits handshake_limits() {
  return intake_limits(RelaySettings{});
}

TEST(IntakeGate, ARoomBehindOneAddressComesBackWithoutSpendingItsHandshakes) {
  IntakeGate gate;
  const auto limits = handshake_limits();
  const auto t0 = Clock::now();
  const std::string office = "198.51.100.7";
  // Let in, the room's handshakes come back: it joins and comes back three times at once.
  auto wave = [&](Clock::time_point at) {
    std::size_t in = 0;
    for (int person = 0; person < 32; ++person) {
      if (!take_gate_handshake(gate, limits, office, at)) continue;
      ++in;
      give_back_gate_handshake(gate, limits, office, at);
    }
    return in;
  };
  for (int time = 0; time < 4; ++time) {
    SCOPED_TRACE(time);
    EXPECT_EQ(wave(t0), 32u);
  }
  // A fifth time at once finds the allowance spent; a minute later the room is back again.
  EXPECT_FALSE(take_gate_handshake(gate, limits, office, t0));
  EXPECT_EQ(wave(t0 + 60s), 32u);
  // Nothing comes back to an allowance that is whole: it stays one burst.
  IntakeGate rested;
  give_back_gate_handshake(rested, limits, office, t0);
  EXPECT_TRUE(take_gate_handshake(rested, limits, office, t0));
  give_back_gate_handshake(rested, limits, office, t0);
  give_back_gate_handshake(rested, limits, office, t0);
  int taken = 0;
  while (take_gate_handshake(rested, limits, office, t0)) ++taken;
  EXPECT_EQ(taken, static_cast<int>(limits.handshake_burst));
}

TEST(IntakeGate, HandshakesGivenBackStillBoundTheirRate) {
  // Someone let in after every handshake (a link, a resume token) who tries all the time: over an
  // hour, the burst, the handshakes given back at once, and 1.5 a second.
  IntakeGate gate;
  const auto limits = handshake_limits();
  const auto t0 = Clock::now();
  std::size_t allowed = 0;
  for (auto at = t0; at < t0 + 1h; at += 10ms) {
    if (!take_gate_handshake(gate, limits, "203.0.113.5", at)) continue;
    ++allowed;
    give_back_gate_handshake(gate, limits, "203.0.113.5", at);
  }
  EXPECT_NEAR(static_cast<double>(allowed), 64 + 64 + 1.5 * 3600, 3);
  // Each handshake shows one of 24^4 request codes: one address still needs more than a day on
  // average to be shown a chosen one.
  const double codes = 24.0 * 24 * 24 * 24;
  EXPECT_GT(codes / (static_cast<double>(allowed) / 3600), 24 * 3600.0);
}

TEST(IntakeGate, ARefusalIsToldOncePerMinuteAndAddress) {
  IntakeGate gate;
  auto limits = handshake_limits();
  limits.handshake_burst = 1;
  limits.handshake_interval = 1h;
  const auto t0 = Clock::now();
  ASSERT_TRUE(take_gate_handshake(gate, limits, "10.0.0.1", t0));
  ASSERT_TRUE(take_gate_handshake(gate, limits, "10.0.0.2", t0));
  struct Case {
    const char* name;
    const char* address;
    Clock::duration at;
    bool told;
  };
  const Case cases[] = {
      {"the first refusal", "10.0.0.1", 0s, true},
      {"the next ones that minute", "10.0.0.1", 1s, false},
      {"still that minute", "10.0.0.1", 59s, false},
      {"another address", "10.0.0.2", 30s, true},
      {"a minute on", "10.0.0.1", 60s, true},
      {"then quiet again", "10.0.0.1", 61s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(take_gate_handshake(gate, limits, c.address, t0 + c.at));
    EXPECT_EQ(tell_gate_refusal(gate, limits, c.address, t0 + c.at), c.told);
  }
}

}  // namespace
}  // namespace velmora
