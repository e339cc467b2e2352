// The intake gate's rules without sockets: which place is given up when an address or the gate
// is full, how progress and a new address change that, and the handshake allowance per address.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/intake_gate.hpp"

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
  EXPECT_EQ(g.gate.places.size(), 3u);
  EXPECT_EQ(g.gate.per_address.at("10.0.0.1"), 2u);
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
  EXPECT_EQ(g.gate.places.size(), 3u);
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
  EXPECT_TRUE(g.gate.places.empty());
  EXPECT_TRUE(g.gate.per_address.empty());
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
  EXPECT_EQ(g.gate.per_address.at("198.51.100.7"), 2u);
  EXPECT_EQ(g.gate.per_address.at("127.0.0.1"), 1u);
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
  EXPECT_EQ(gate.handshakes_due.size(), 2u);
  EXPECT_FALSE(take_gate_handshake(gate, limits, "busy", t0 + 16s));
  // Many addresses at once: all are forgotten, and memory stays within the limit.
  for (int i = 0; i < 1000; ++i) take_gate_handshake(gate, limits, std::to_string(i), t0 + 17s);
  EXPECT_LE(gate.handshakes_due.size(), 8u);
}

}  // namespace
}  // namespace velmora
