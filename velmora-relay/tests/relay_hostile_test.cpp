// One running relay against misbehaving clients: each is dropped or refused, and well-behaved
// clients keep joining throughout.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "crypto/secrets.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace velmora::testing {
namespace {

// Test fixture: each test gets one fresh relay in h, shared by all of that test's cases, so damage
// left by one case shows up in the cases after it and in expect_still_serving.
class RelayHostile : public ::testing::Test {
 protected:
  /// Runs one raw joiner's script on a strand of its own.
  template <class Script>
  auto with_joiner(Script script, std::shared_ptr<RawJoiner>* keep = nullptr) {
    // Each joiner gets a strand of its own, so its coroutine steps run one at a time, apart from
    // the relay's handlers on the same io.
    auto strand = net::make_strand(h.io);
    auto joiner = std::make_shared<RawJoiner>(strand, h.keys.public_key);
    // When keep is given, the caller holds a reference to the joiner, so the joiner and its
    // connection can outlive the script; AJoinerThatNeverReadsIsCutOff needs this to keep its
    // sleeper open.
    if (keep) *keep = joiner;
    // h.run drives the script on the joiner's strand and hands back whatever it co_returns, such
    // as a bool, an id or a reason string.
    return h.run(script(joiner), net::any_io_executor(strand));
  }

  /// A well-behaved client still gets in, and leaves again.
  void expect_still_serving() {
    // A full sign-in under the name Good shows the relay still admits clients after the
    // misbehaving cases before it.
    Joined joined = h.must_join("Good");
    ASSERT_TRUE(h.send(joined, client::Leave{}));
    // Waits for the room to empty, so the next case or check starts with nobody in it.
    EXPECT_TRUE(h.eventually([&] { return h.people() == 0; }));
  }

  RelayHarness h;
};

// Each case writes raw bytes to the TCP port before any WebSocket upgrade. The relay must close
// without writing back a single byte, and a good client must still get in afterwards.
TEST_F(RelayHostile, JunkBeforeTheUpgradeGetsNoReply) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"random bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x9a\x8b", 13)},
      {"plain GET of another path", "GET /status HTTP/1.1\r\nHost: relay\r\n\r\n"},
      {"GET without upgrade headers", "GET / HTTP/1.1\r\nHost: relay\r\n\r\n"},
      {"not HTTP at all", std::string(300, 'x') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raw_exchange sends the bytes, waits up to 3 s, and reports whether the other side closed and
    // what it sent.
    auto outcome = h.run(raw_exchange(h.port(), c.bytes, 3s));
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received, "");
    expect_still_serving();
  }
}

TEST_F(RelayHostile, StallsAreDroppedAtTheirPhaseLimit) {
  // Says nothing at all; sends half an upgrade request: both end at their 1.5 s limits.
  for (std::string bytes : {std::string(), std::string("GET / HTTP/1.1\r\nHost: re")}) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = h.run(raw_exchange(h.port(), bytes, 8s));
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received, "");
    // 6 s is above the 1.5 s limits but below the 8 s the exchange waits, so a close caused by the
    // relay's limit can be told apart from the exchange giving up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  }
  // Upgrades, then never sends the first handshake message.
  const bool dropped = with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
    if (!co_await j->open(h.port())) co_return false;
    // Passes when the relay ends the connection within 6 s of the upgrade, during which the joiner
    // sends nothing.
    co_return co_await j->closes_within(6s);
  });
  EXPECT_TRUE(dropped);
  // Finishes the handshake, then never signs in.
  const bool dropped_after_hello =
      with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
        if (!co_await j->open(h.port()) || !co_await j->send_hello()) co_return false;
        // The hello's ok flag is not checked here: any server hello counts, because the test is
        // about the silence after it.
        if (!co_await j->read_server_hello()) co_return false;
        co_return co_await j->closes_within(6s);
      });
  EXPECT_TRUE(dropped_after_hello);
  expect_still_serving();
}

// A text frame sent before the handshake message must be skipped, not end the connection: the join
// still has to end in Welcome.
TEST_F(RelayHostile, TextFramesDuringSignInAreSkipped) {
  const bool signed_in = with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
    if (!co_await j->open(h.port())) co_return false;
    // The result of send_text is ignored. Only the steps after it decide the outcome.
    co_await j->send_text("hello?");
    if (!co_await j->send_hello()) co_return false;
    auto hello = co_await j->read_server_hello();
    if (!hello || !hello->ok) co_return false;
    if (!co_await j->send(j->join_message(h.secret))) co_return false;
    auto welcome = co_await j->receive();
    co_return welcome&& std::holds_alternative<server::Welcome>(*welcome);
  });
  EXPECT_TRUE(signed_in);
}

TEST_F(RelayHostile, BrokenHandshakeMessagesEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> first;
  };
  // 32 fresh random bytes make a first message that cannot pass as a valid handshake.
  auto bytes = random_bytes_32();
  const Case cases[] = {
      {"random bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
      {"too short", {1, 2, 3}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool dropped = with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
      if (!co_await j->open(h.port()) || !co_await j->send_binary(c.first)) co_return false;
      co_return co_await j->closes_within(6s);
    });
    EXPECT_TRUE(dropped);
  }
  // A genuine first message with one bit flipped in its payload fails to authenticate.
  const bool dropped = with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
    if (!co_await j->open(h.port())) co_return false;
    // write_message runs the joiner's real handshake state over a genuine client hello, so the
    // message is well formed except for the bit flipped next.
    auto message = *write_message(j->handshake, encode_client_hello({PROTOCOL_VERSION, "x"}));
    // Flipping the low bit of the last byte changes the authenticated payload. The relay must
    // reject it and close.
    message.back() ^= 1;
    if (!co_await j->send_binary(message)) co_return false;
    co_return co_await j->closes_within(6s);
  });
  EXPECT_TRUE(dropped);
  expect_still_serving();
}

// Each case opens (over the tunnel when tunnel is set) and sends a hello with its version. If that
// hello is accepted, it sends the case's first message. The result is the refusing hello's reason,
// the Denied reason, or a short tag naming the step that failed.
TEST_F(RelayHostile, SignInRefusals) {
  struct Case {
    const char* name;
    std::uint16_t version;
    bool tunnel;
    std::function<ClientMessage(RawJoiner&, const Bytes32&)> first;
    std::string expected;  // Denied text, or the refusing hello's reason
  };
  // Signs in with the harness's secret, which is the link the relay expects.
  const auto with_link = [](RawJoiner& j, const Bytes32& secret) -> ClientMessage {
    return j.join_message(secret);
  };
  const Case cases[] = {
      {"older client", 8, false, with_link,
       "This session runs a newer Velmora (protocol 9) than yours (8). Update the Velmora plugin "
       "to join."},
      {"newer client", 10, false, with_link,
       "This session runs an older Velmora (protocol 9) than yours (10). Ask the host to update "
       "Velmora."},
      {"ping first", PROTOCOL_VERSION, false,
       [](RawJoiner&, const Bytes32&) -> ClientMessage { return client::Ping{5}; },
       "expected sign-in first"},
      {"wrong proof", PROTOCOL_VERSION, false,
       [](RawJoiner& j, const Bytes32&) -> ClientMessage {
         // Proof built from a random secret instead of the harness's, so it cannot match.
         return j.join_message(random_bytes_32());
       },
       "invalid or expired invite link"},
      {"internet without a link", PROTOCOL_VERSION, true,
       [](RawJoiner& j, const Bytes32&) -> ClientMessage { return j.join_message(std::nullopt); },
       "joining over the internet needs an invite link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<std::string> {
          if (!co_await j->open(h.port(), c.tunnel) || !co_await j->send_hello(c.version)) {
            co_return "no connection";
          }
          auto hello = co_await j->read_server_hello();
          if (!hello) co_return "no hello";
          // The version cases end here: the relay refuses them in its hello, before any sign-in
          // message is sent.
          if (!hello->ok) co_return hello->reason;
          if (!co_await j->send(c.first(*j, h.secret))) co_return "send failed";
          auto reply = co_await j->receive();
          if (!reply) co_return "nothing";
          auto* denied = std::get_if<server::Denied>(&*reply);
          // Any other reply is turned into text, so the mismatch shows in the EXPECT_EQ failure.
          if (!denied) co_return debug_server_message(*reply);
          // A Denied counts only if the relay also closes the connection after it.
          if (!co_await j->closes_within(6s)) co_return "not closed";
          co_return denied->reason;
        });
    EXPECT_EQ(got, c.expected);
    // No refused joiner may be left in the room.
    EXPECT_EQ(h.people(), 0u);
  }
  expect_still_serving();
}

TEST_F(RelayHostile, OversizedUnitsAreRefused) {
  // A WebSocket message of 65,536 bytes in place of the first handshake message.
  const bool dropped = with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
    if (!co_await j->open(h.port())) co_return false;
    // Sent whole as one binary message in place of the handshake message. The relay must close
    // rather than process it.
    co_await j->send_binary(std::vector<std::uint8_t>(65536, 7));
    co_return co_await j->closes_within(6s);
  });
  EXPECT_TRUE(dropped);
  // A sign-in message that needs two frames: no Denied, the connection just ends.
  const bool too_big = with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
    if (!co_await j->open(h.port()) || !co_await j->send_hello()) co_return false;
    if (!co_await j->read_server_hello()) co_return false;
    // A 70,000-character name makes the join message too big for a single frame.
    auto join = j->join_message(h.secret, std::string(70000, 'a'));
    if (!co_await j->send(join)) co_return false;
    auto reply = co_await j->receive(3s);
    // Passes only with no reply within 3 s and the connection marked closed, so a Denied reply
    // fails it.
    co_return !reply && j->closed;
  });
  EXPECT_TRUE(too_big);
  expect_still_serving();
}

// Each case is admitted first and then sends bad data. The relay must end only that session,
// report it to the watcher, and keep serving the watcher.
TEST_F(RelayHostile, BadFramesAfterAdmissionEndOnlyThatSession) {
  Joined watcher = h.must_join("Watcher");
  struct Case {
    const char* name;
    std::function<net::awaitable<void>(RawJoiner&)> attack;
  };
  const Case cases[] = {
      {"replayed frame",
       [](RawJoiner& j) -> net::awaitable<void> {
         auto frames = j.seal(client::Ping{1});
         co_await j.send_binary(frames[0]);
         // The same sealed frame is sent twice, so the second one repeats a frame the relay has
         // already taken.
         co_await j.send_binary(frames[0]);
       }},
      {"corrupted frame",
       [](RawJoiner& j) -> net::awaitable<void> {
         auto frames = j.seal(client::Ping{1});
         // Flips one bit in byte 3 of the sealed frame, so the frame no longer authenticates.
         frames[0][3] ^= 0x40;
         co_await j.send_binary(frames[0]);
       }},
      {"undecodable message",
       [](RawJoiner& j) -> net::awaitable<void> {
         // Sealed properly with the session's channel, so it decrypts, but its one-byte payload is
         // not a message the relay can decode.
         auto frames = *seal_message(*j.channel, std::vector<std::uint8_t>{99});
         co_await j.send_binary(std::vector<std::uint8_t>(frames[0].begin(), frames[0].end()));
       }},
      {"oversized WebSocket message",
       [](RawJoiner& j) -> net::awaitable<void> {
         // Raw bytes, not sealed at all, and larger than the relay accepts.
         co_await j.send_binary(std::vector<std::uint8_t>(70000, 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ended = with_joiner([&](std::shared_ptr<RawJoiner> j) -> net::awaitable<bool> {
      if (!co_await j->open(h.port()) || !co_await j->send_hello()) co_return false;
      if (!co_await j->read_server_hello()) co_return false;
      if (!co_await j->send(j->join_message(h.secret))) co_return false;
      auto welcome = co_await j->receive();
      if (!welcome || !std::holds_alternative<server::Welcome>(*welcome)) co_return false;
      co_await c.attack(*j);
      co_return co_await j->closes_within(6s);
    });
    EXPECT_TRUE(ended);
    // The watcher sees the attacker join and then leave. Reading both keeps the watcher's queue in
    // step for the next case.
    h.receive_until<server::PeerJoined>(watcher);
    h.receive_until<server::PeerLeft>(watcher);
  }
  // The watcher's session must still work after all four attacks.
  ASSERT_TRUE(h.send(watcher, client::Ping{9}));
  EXPECT_EQ(h.receive_until<server::Pong>(watcher).t, 9u);
}

TEST_F(RelayHostile, AJoinerThatNeverReadsIsCutOff) {
  Joined talker = h.must_join("Talker");
  // The sleeper joins and then never reads: its outbox fills once its socket buffers are full.
  std::shared_ptr<RawJoiner> kept_open;
  // With &kept_open, the joiner and its socket stay alive after the script returns, so the relay
  // is left facing an open connection that is never read.
  const std::uint16_t sleeper = with_joiner(
      [&](std::shared_ptr<RawJoiner> j) -> net::awaitable<std::uint16_t> {
        co_await j->open(h.port());
        co_await j->send_hello();
        co_await j->read_server_hello();
        co_await j->send(j->join_message(h.secret, "Sleeper"));
        auto welcome = co_await j->receive();
        co_return std::get<server::Welcome>(*welcome).you;
      },
      &kept_open);
  h.receive_until<server::PeerJoined>(talker);
  const Bytes big(8192, 0x5a);
  bool cut = false;
  // Sends up to 20,000 states of 8 KiB each. Every 256 sends it checks whether the sleeper is
  // still in the room, and it stops once it is gone.
  for (int i = 0; i < 20000 && !cut; ++i) {
    ASSERT_TRUE(h.send(talker, client::State{big}));
    if (i % 256 == 255) {
      cut = !h.relay->read([&](const Room& room) { return room.peers.contains(sleeper); });
    }
  }
  // The loop can also stop at its bound before the cut, so this waits for the removal either way.
  EXPECT_TRUE(h.eventually([&] {
    return !h.relay->read([&](const Room& room) { return room.peers.contains(sleeper); });
  }));
  EXPECT_EQ(h.receive_until<server::PeerLeft>(talker).id, sleeper);
  ASSERT_TRUE(h.send(talker, client::Ping{3}));
  EXPECT_EQ(h.receive_until<server::Pong>(talker).t, 3u);
  // A new joiner must still get in after the cut-off.
  Joined late = h.must_join("Late");
  EXPECT_EQ(late.roster.size(), 2u);
  EXPECT_EQ(kept_open.use_count(), 1);  // the sleeper's socket was open all along
}

}  // namespace
}  // namespace velmora::testing
