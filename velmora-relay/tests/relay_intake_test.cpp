// Connections before admission under pressure, against a relay on loopback: idle floods from
// one address or from many, floods that keep making progress, accepting while the relay's own
// workers are busy, handshakes started too often (and given back to a room that comes back),
// and what a joiner turned away is told. The clients come from several addresses: all of
// 127.0.0.0/8 is this computer.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <latch>

#include "async/coro.hpp"
#include "support/log_lines.hpp"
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

  // Whether the joiner, upgraded already, signs in with the link and is let in.
  bool let_in(RawJoiner& joiner) {
    return h.run(
        [&]() -> net::awaitable<bool> {
          if (!co_await joiner.send_hello()) co_return false;
          auto hello = co_await joiner.read_server_hello();
          if (!hello || !hello->ok) co_return false;
          // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
          const ClientMessage join = joiner.join_message(h.secret, "Fresh");
          if (!co_await joiner.send(join)) co_return false;
          auto welcome = co_await joiner.receive();
          co_return welcome&& std::holds_alternative<server::Welcome>(*welcome);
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

TEST(RelayIntake, AJoinerFromAnotherAddressOutlastsAFloodFromNineAddresses) {
  auto settings = patient_settings();
  settings.max_unadmitted_connections = 18;
  settings.max_unadmitted_connections_per_address = 4;
  IntakeRun r(settings);
  auto joiner = r.upgraded("127.0.0.50");
  // Nine addresses fill the intake twice over with connections that upgrade after the joiner
  // did, so each has made progress more lately than it.
  std::vector<std::shared_ptr<RawJoiner>> flood;
  for (int i = 0; i < 36; ++i) flood.push_back(r.upgraded("127.0.1." + std::to_string(i % 9 + 1)));
  EXPECT_EQ(r.places(), 18u);
  EXPECT_TRUE(r.let_in(*joiner));
  EXPECT_EQ(r.h.people(), 1u);
}

TEST(RelayIntake, ConnectionsAreAcceptedWhileTheRelaysOwnWorkersAreBusy) {
  RelayHarness h(quick_settings(), RelayHarness::open_room, 2);
  // Both of the relay's own workers held; the connection threads take the connection.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch holding(2);
  for (int i = 0; i < 2; ++i) {
    net::post(h.io, [&holding, released] {
      holding.count_down();
      released.wait();
    });
  }
  holding.wait();
  net::io_context client_io;
  auto work = net::make_work_guard(client_io);
  std::thread client_thread([&] { client_io.run(); });
  auto joined = spawn_future(client_io.get_executor(),
                             within(hang_limit(10s), connect_session(h.request("Ann"))));
  const auto outcome = joined.get();
  release.set_value();
  work.reset();
  client_thread.join();
  ASSERT_TRUE(outcome && *outcome) << "not let in while the relay's workers were busy";
  EXPECT_TRUE(**outcome) << describe((**outcome).error());
}

TEST(RelayIntake, ARoomBehindOneAddressComesBackAgainAndAgain) {
  // The host's numbers scaled down: a burst of 8 handshakes and 8 more given back, none
  // regained over time; a room of four behind this computer's one address.
  auto settings = quick_settings();
  settings.max_burst_handshakes_per_address = 8;
  settings.handshake_interval_per_address = std::chrono::hours(1);
  settings.max_returned_handshakes_per_address = 8;
  settings.handshake_return_interval_per_address = std::chrono::hours(1);
  RelayHarness h(settings);
  std::vector<Joined> room;
  for (int i = 0; i < 4; ++i) room.push_back(h.must_join("P" + std::to_string(i)));
  for (int time = 1; time <= 3; ++time) {
    SCOPED_TRACE(time);
    std::vector<Token16> tokens;
    for (const auto& person : room) tokens.push_back(person.resume);
    room.clear();  // every connection drops at once
    for (const auto& token : tokens) {
      auto request = h.request("P");
      request.resume = token;
      auto back = h.join(request);
      ASSERT_TRUE(back) << describe(back.error());
      EXPECT_TRUE(back->resumed);
      room.push_back(std::move(*back));
    }
  }
  // Sixteen handshakes, eight given back: the allowance is spent now.
  auto fifth = h.join(h.request("P4"));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(describe(fifth.error()),
            "connection closed: too many sign-ins from your address; try again in a few seconds");
}

TEST(RelayIntake, ATurnedAwayJoinerIsToldWhyAndTheHostOnceAMinute) {
  LogLines log;
  auto settings = quick_settings();
  settings.max_burst_handshakes_per_address = 1;
  settings.handshake_interval_per_address = std::chrono::hours(1);
  IntakeRun r(settings);
  // A handshake with the wrong key lets nobody in: it spends this computer's allowance.
  auto grinder = r.h.request("G");
  grinder.host_key = generate_host_keypair().public_key;
  EXPECT_FALSE(r.h.join(grinder));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto bob = r.h.join(r.h.request("Bob"));
    ASSERT_FALSE(bob);
    EXPECT_EQ(describe(bob.error()),
              "connection closed: too many sign-ins from your address; try again in a few seconds");
  }
  EXPECT_EQ(log.count("too many sign-ins from 127.0.0.1; turning them away for now (an address "
                      "may start 1 at once, then one every 3600 s)"),
            1u);
  // Another address has an allowance, and a line, of its own.
  for (int i = 0; i < 2; ++i) {
    auto joiner = r.upgraded("127.0.0.2");
    EXPECT_EQ(r.greeted(*joiner), i == 0);
  }
  EXPECT_EQ(log.count("too many sign-ins from 127.0.0.2;"), 1u);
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
