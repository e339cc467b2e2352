// Connections before admission under pressure, against a relay on loopback: idle floods from
// one address or from many, and handshakes started too often. The clients come from several
// addresses: all of 127.0.0.0/8 is this computer.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace velmora::testing {
namespace {

// Only the intake's limits may end an idle connection here, not its phase's time limit.
RelaySettings patient_settings() {
  auto settings = quick_settings();
  settings.first_bytes_timeout = 60s;
  settings.upgrade_timeout = 60s;
  settings.signin_timeout = 60s;
  return settings;
}

struct IntakeRun {
  RelayHarness h;

  explicit IntakeRun(RelaySettings settings) : h(settings) {}

  // An open TCP connection from `from` that says nothing.
  tcp::socket idle(const std::string& from) {
    auto socket = h.run(connect_from(from, h.port()));
    if (!socket) throw std::runtime_error("couldn't connect from " + from);
    return std::move(*socket);
  }

  bool dropped(tcp::socket& socket) { return h.run(raw_closed_within(socket, 10s)); }

  // A joiner from `from` that upgrades (and so makes progress), kept open.
  std::shared_ptr<RawJoiner> upgraded(const std::string& from) {
    auto joiner = std::make_shared<RawJoiner>(net::make_strand(h.io), h.keys.public_key);
    if (!h.run(joiner->open(h.port(), false, from), joiner->get_executor())) {
      throw std::runtime_error("couldn't upgrade from " + from);
    }
    return joiner;
  }

  // Whether the joiner still gets the relay's hello.
  bool greeted(RawJoiner& joiner) {
    return h.run(
        [&]() -> net::awaitable<bool> {
          if (!co_await joiner.send_hello()) co_return false;
          auto hello = co_await joiner.read_server_hello();
          co_return hello && hello->ok;
        }(),
        joiner.get_executor());
  }

  std::size_t places() { return h.relay->intake_places(); }
};

TEST(RelayIntake, IdleConnectionsFromOneAddressOnlyDropTheirOwnOldest) {
  auto settings = patient_settings();
  settings.max_unadmitted_connections_per_address = 4;
  IntakeRun r(settings);
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 6; ++i) flood.push_back(r.idle("127.0.0.2"));
  // The two oldest give way to the newest; those four hold the address's places.
  EXPECT_TRUE(r.dropped(flood[0]));
  EXPECT_TRUE(r.dropped(flood[1]));
  EXPECT_TRUE(r.h.eventually([&] { return r.places() == 4; }));
  // Someone from another address still gets in, and leaves the intake on admission.
  Joined ann = r.h.must_join("Ann");
  EXPECT_EQ(r.h.people(), 1u);
  EXPECT_TRUE(r.h.eventually([&] { return r.places() == 4; }));
}

TEST(RelayIntake, AFullIntakeDropsTheIdlestConnectionForANewOne) {
  auto settings = patient_settings();
  settings.max_unadmitted_connections = 4;
  IntakeRun r(settings);
  auto first = r.idle("127.0.0.3");
  auto moved_on = r.upgraded("127.0.0.2");  // came earlier than the next two, but moved on since
  auto third = r.idle("127.0.0.4");
  auto fourth = r.idle("127.0.0.5");
  ASSERT_TRUE(r.h.eventually([&] { return r.places() == 4; }));

  // A joiner from yet another address takes the idlest place, and gets in.
  Joined ann = r.h.must_join("Ann");
  EXPECT_TRUE(r.dropped(first));
  EXPECT_EQ(r.places(), 3u);
  EXPECT_TRUE(r.greeted(*moved_on));  // the others still hold theirs
}

TEST(RelayIntake, HandshakesAreLimitedPerAddress) {
  auto settings = quick_settings();
  settings.max_burst_handshakes_per_address = 2;
  settings.handshake_interval_per_address = std::chrono::hours(1);
  IntakeRun r(settings);
  struct Case {
    const char* name;
    const char* from;
    std::optional<std::string> tunnel_client;  // the address the tunnel names, if through it
    bool greeted;
  };
  const Case cases[] = {
      {"first", "127.0.0.2", {}, true},
      {"second", "127.0.0.2", {}, true},
      {"the address has spent its handshakes", "127.0.0.2", {}, false},
      {"another address has its own", "127.0.0.3", {}, true},
      // Joiners through the tunnel all come from this computer: each counts under its own.
      {"through the tunnel", "127.0.0.2", "198.51.100.1", true},
      {"again", "127.0.0.2", "198.51.100.1", true},
      {"spent for that joiner", "127.0.0.2", "198.51.100.1", false},
      {"another joiner through the tunnel", "127.0.0.2", "198.51.100.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto joiner = std::make_shared<RawJoiner>(net::make_strand(r.h.io), r.h.keys.public_key);
    if (c.tunnel_client) joiner->tunnel_client = *c.tunnel_client;
    ASSERT_TRUE(r.h.run(joiner->open(r.h.port(), c.tunnel_client.has_value(), c.from),
                        joiner->get_executor()));
    EXPECT_EQ(r.greeted(*joiner), c.greeted);
  }
  Joined ann = r.h.must_join("Ann");  // from 127.0.0.1, untouched
  EXPECT_EQ(r.h.people(), 1u);
}

}  // namespace
}  // namespace velmora::testing
