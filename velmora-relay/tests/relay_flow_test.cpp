// A room that sends more than its peers take: a peer that doesn't read is cut off at its
// outbox's bytes, the fastest sender waits while the room's outboxes are backed up, a peer
// dropped from the room gets a close frame at once, and runs of messages go out whole with pings
// between them.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <functional>

#include "relay/join_requests.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace velmora::testing {
namespace {

/// A raw joiner on a strand of its own, driven one step at a time.
struct RawPeer {
  explicit RawPeer(RelayHarness& h)
      : h(h),
        strand(net::make_strand(h.io)),
        joiner(std::make_shared<RawJoiner>(strand, h.keys.public_key)) {}

  template <class T>
  T run(net::awaitable<T> work) {
    return h.run(std::move(work), net::any_io_executor(strand));
  }

  /// Opens, signs in with the link, sends Join (with a resume token when given); gives the
  /// relay's first message after it (Welcome, or Pending when the host is asked).
  std::optional<ServerMessage> join(std::string name) {
    return run([&]() -> net::awaitable<std::optional<ServerMessage>> {
      if (!co_await joiner->open(h.port()) || !co_await joiner->send_hello())
        co_return std::nullopt;
      auto hello = co_await joiner->read_server_hello();
      if (!hello || !hello->ok) co_return std::nullopt;
      if (!co_await joiner->send(joiner->join_message(h.secret, name))) co_return std::nullopt;
      co_return co_await joiner->receive();
    }());
  }

  /// The next message of type M (others are skipped); none when the connection ends first.
  template <class M>
  std::optional<M> receive_until() {
    return run([&]() -> net::awaitable<std::optional<M>> {
      while (true) {
        auto message = co_await joiner->receive();
        if (!message) co_return std::nullopt;
        if (auto* wanted = std::get_if<M>(&*message)) co_return *wanted;
      }
    }());
  }

  bool send(const ClientMessage& message) { return run(joiner->send(message)); }

  RelayHarness& h;
  net::strand<net::io_context::executor_type> strand;
  std::shared_ptr<RawJoiner> joiner;
};

TEST(RelayFlow, APeerThatDoesntReadIsCutOffAtItsOutboxBytes) {
  RelayHarness h;
  Joined watcher = h.must_join("Watcher");
  RawPeer echo(h);
  auto welcome = echo.join("Echo");
  ASSERT_TRUE(welcome && std::holds_alternative<server::Welcome>(*welcome));
  const std::string path = "res://big.tscn";
  ASSERT_TRUE(echo.send(client::SceneOpen{path, std::nullopt}));
  ASSERT_TRUE(echo.receive_until<server::SceneReady>());
  // It sends 4 MiB scene operations and reads nothing: the relay echoes each one into its
  // outbox, which holds 20 MiB at most; far fewer than 4,096 of them end it.
  const Bytes op(4 << 20, 0x5a);
  int sent = 0;
  while (sent < 40 && echo.send(client::SceneOp{path, static_cast<std::uint32_t>(sent), op}))
    ++sent;
  EXPECT_EQ(h.receive_until<server::PeerLeft>(watcher).id, std::get<server::Welcome>(*welcome).you);
  EXPECT_LT(sent, 40);
  const auto taken = h.relay->read([&](const Room& room) { return room.scenes.at(path).seq; });
  EXPECT_LE(taken, 16u);
  EXPECT_TRUE(h.eventually([&] { return h.people() == 1; }));
}

TEST(RelayFlow, APeerThatStopsReadingLeavesAtOnceAndItsConnectionIsReset) {
  struct Case {
    const char* name;
    bool pings;  // it sends WebSocket Pings, whose Pongs wait behind what it hasn't read
  };
  const Case cases[] = {{"it sends nothing", false}, {"it keeps pinging", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;  // the relay's own ping interval
    Joined talker = h.must_join("Talker");
    RawPeer sleeper(h);
    sleeper.joiner->receive_buffer_bytes = 4096;  // full after a few messages
    auto welcome = sleeper.join("Sleeper");
    ASSERT_TRUE(welcome && std::holds_alternative<server::Welcome>(*welcome));
    const std::uint16_t id = std::get<server::Welcome>(*welcome).you;
    h.receive_until<server::PeerJoined>(talker);
    // The sleeper reads nothing from here on, while the talker sends far past its outbox bounds.
    const Bytes big(8192, 0x5a);
    const auto ping = masked_frame(0x9, {});
    bool pinging = c.pings;  // until the relay lets go of the connection
    bool gone = false;
    for (int i = 0; i < 20000 && !gone; ++i) {
      ASSERT_TRUE(h.send(talker, client::State{big}));
      if (pinging && i % 64 == 0) pinging = sleeper.run(sleeper.joiner->send_raw(ping));
      if (i % 256 == 255) {
        gone = !h.relay->read([&](const Room& room) { return room.peers.contains(id); });
      }
    }
    EXPECT_EQ(h.receive_until<server::PeerLeft>(talker).id, id);
    // The relay let go of the connection although the sleeper never read what it was sent (a
    // ping sent after that may have taken the reset already; then the connection ends on read).
    if (pinging || !c.pings) {
      EXPECT_TRUE(sleeper.run(sleeper.joiner->reset_within(5s)));
    } else {
      EXPECT_TRUE(sleeper.run(sleeper.joiner->closes_within(5s)));
    }
    ASSERT_TRUE(h.send(talker, client::Ping{7}));
    EXPECT_EQ(h.receive_until<server::Pong>(talker).t, 7u);
  }
}

TEST(RelayFlow, APeerDroppedFromTheRoomGetsACloseFrameAtOnce) {
  struct Case {
    const char* name;
    // Drops the approved, silent peer from the room.
    std::function<void(RelayHarness&, const server::Welcome&)> drop;
  };
  const Case cases[] = {
      {"its comeback replaces it",
       [](RelayHarness& h, const server::Welcome& welcome) {
         auto again = h.request("Ann");
         again.resume = welcome.resume;
         auto back = h.join(again);
         ASSERT_TRUE(back) << describe(back.error());
         EXPECT_TRUE(back->resumed);
       }},
      {"the relay closes its outbox",
       [](RelayHarness& h, const server::Welcome& welcome) {
         h.relay->outbox(welcome.you)->close();
       }},
  };
  // Connections on strands of shared threads, and on connection threads as in the host.
  for (unsigned threads : {0u, 2u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(threads);
      RelayHarness h(quick_settings(), nullptr, threads);  // ask on, as a fresh relay
      RawPeer ann(h);
      auto pending = ann.join("Ann");
      ASSERT_TRUE(pending && std::holds_alternative<server::Pending>(*pending));
      ASSERT_TRUE(h.eventually([&] { return pending_requests(*h.relay).size() == 1; }));
      ASSERT_TRUE(
          answer_join_request(*h.relay, pending_requests(*h.relay)[0].id, Role::Editor, false));
      auto welcome = ann.receive_until<server::Welcome>();
      ASSERT_TRUE(welcome);
      // Ann sends nothing from here on.
      c.drop(h, *welcome);
      EXPECT_TRUE(ann.run(ann.joiner->closes_within(5s)));
      EXPECT_TRUE(ann.joiner->close_frame);
    }
  }
}

// Stand-ins for peers whose outboxes are far behind and never drained by a writer.
std::vector<std::shared_ptr<PeerOutbox>> behind_outboxes(RelayHarness& h, int count) {
  std::vector<std::shared_ptr<PeerOutbox>> outboxes;
  for (int i = 0; i < count; ++i) {
    auto outbox = std::make_shared<PeerOutbox>(h.relay->backlog());
    for (std::size_t n = 0; n <= PeerOutbox::behind_messages; ++n) {
      outbox->push(encode_shared(server::Pong{static_cast<std::uint32_t>(n)}), Lane::ordered());
    }
    h.relay->register_outbox(static_cast<std::uint16_t>(9000 + i), outbox);
    outboxes.push_back(outbox);
  }
  return outboxes;
}

TEST(RelayFlow, WhileTheRoomIsBackedUpTheFastestSenderWaitsForItToCatchUp) {
  auto settings = quick_settings();
  settings.sender_hold = 60s;  // only the outboxes catching up lets the sender on
  RelayHarness h(settings);
  Joined ann = h.must_join("Ann");
  auto stand_ins = behind_outboxes(h, 3);  // three of the four outboxes are behind
  auto state_of_ann = [&] {
    return h.relay->read([&](const Room& room) {
      auto found = room.states.find(ann.you);
      return found == room.states.end() ? Bytes{} : found->second;
    });
  };
  ASSERT_TRUE(h.send(ann, client::State{{7}}));
  ASSERT_TRUE(h.eventually([&] { return h.relay->backlog()->holding() == 1; }));
  EXPECT_EQ(state_of_ann(), Bytes{});            // held: the room hasn't seen it
  for (auto& outbox : stand_ins) outbox->pop();  // each catches up, one at a time
  EXPECT_TRUE(h.eventually([&] { return state_of_ann() == Bytes{7}; }));
  EXPECT_EQ(h.relay->backlog()->holding(), 0);
}

TEST(RelayFlow, AHeldSenderGoesOnAfterItsHoldWhenTheOutboxesStayBehind) {
  auto settings = quick_settings();
  settings.sender_hold = 100ms;
  RelayHarness h(settings);
  Joined ann = h.must_join("Ann");
  auto stand_ins = behind_outboxes(h, 3);  // peers that never read again
  for (std::uint32_t t = 1; t <= 3; ++t) {
    ASSERT_TRUE(h.send(ann, client::Ping{t}));
    EXPECT_EQ(h.receive_until<server::Pong>(ann).t, t);
  }
}

TEST(RelayFlow, PeersOnDifferentConnectionThreadsHearEachOtherInOrder) {
  RelayHarness h(quick_settings(), RelayHarness::open_room, 3);
  std::vector<Joined> people;
  for (int i = 0; i < 4; ++i) people.push_back(h.must_join("P" + std::to_string(i)));
  // Everyone sends a run of states; each of the others gets each run whole and in order.
  for (std::size_t i = 0; i < people.size(); ++i) {
    for (std::uint8_t n = 0; n < 50; ++n) {
      ASSERT_TRUE(h.send(people[i], client::State{{static_cast<std::uint8_t>(i), n}}));
    }
  }
  for (std::size_t j = 0; j < people.size(); ++j) {
    std::vector<std::uint8_t> next(people.size(), 0);
    for (std::size_t got = 0; got < 50 * (people.size() - 1); ++got) {
      const auto state = h.receive_until<server::State>(people[j]);
      const std::uint8_t from = state.data.at(0);
      ASSERT_NE(from, j);
      EXPECT_EQ(state.data.at(1), next[from]++);
    }
  }
}

TEST(RelayFlow, RunsOfMessagesArriveWholeAndInOrderWithPingsBetween) {
  auto settings = quick_settings();
  settings.ping_interval = 1ms;  // pings go into the write queue between the messages
  RelayHarness h(settings);
  Joined ann = h.must_join("Ann");
  // Sizes around a frame's limit and the batches', routed faster than they go out (15 MiB in
  // all, within the outbox's bytes).
  const std::size_t sizes[] = {1, 65500, 65519, 3, 200000, 262144, 262145, 40, 1 << 20, 7};
  Envelopes envelopes;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t size : sizes) {
      envelopes.push_back(ordered(
          server::FilesOff{std::string(size, static_cast<char>('a' + round))}, Route::to(ann.you)));
    }
  }
  h.relay->route(envelopes);
  for (int round = 0; round < 8; ++round) {
    for (std::size_t size : sizes) {
      const auto off = h.receive_until<server::FilesOff>(ann);
      ASSERT_EQ(off.reason, std::string(size, static_cast<char>('a' + round)));
    }
  }
}

}  // namespace
}  // namespace velmora::testing
