// The outbox's two lanes, its bounds, its batches and its endings, the backlog that tells a room
// whose outboxes fall behind, and routing into outboxes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "crypto/host_key.hpp"
#include "relay/outbox.hpp"
#include "relay/relay.hpp"

namespace velmora {
namespace {

EncodedMessage bytes(std::uint8_t tag) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{tag});
}

/// Pops until nothing is left; gives the tags, and 255 for the end.
std::vector<int> drain(PeerOutbox& outbox) {
  std::vector<int> out;
  while (true) {
    Popped popped = outbox.pop();
    if (popped.kind == Popped::Nothing) return out;
    if (popped.kind == Popped::End) {
      out.push_back(255);
      return out;
    }
    out.push_back(popped.message->front());
  }
}

class Outbox : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  PeerOutbox outbox;
};

TEST_F(Outbox, OrderedLaneGoesFirstThenNewestPerKeyByAscendingKey) {
  outbox.push(bytes(1), Lane::latest(presence_key(4)));
  outbox.push(bytes(2), Lane::latest(presence_key(3)));
  outbox.push(bytes(3), Lane::latest(presence_key(3)));  // replaces 2
  outbox.push(bytes(4), Lane::latest(scene_live_key(3)));
  outbox.push(bytes(5), Lane::latest(presence_key(70)));
  outbox.push(bytes(6), Lane::ordered());
  EXPECT_EQ(outbox.pending(), std::optional<std::size_t>(1));
  EXPECT_EQ(drain(outbox), (std::vector<int>{6, 3, 1, 5, 4}));
}

TEST_F(Outbox, AnOrderedPushOntoAFullLaneClosesIt) {
  for (std::size_t i = 0; i < PeerOutbox::max_queued - 1; ++i)
    outbox.push(bytes(1), Lane::ordered());
  outbox.push(bytes(1), Lane::ordered());
  EXPECT_EQ(outbox.pending(), std::optional<std::size_t>(PeerOutbox::max_queued));
  for (int i = 0; i < 10000; ++i) outbox.push(bytes(2), Lane::latest(i));  // never closes
  EXPECT_TRUE(outbox.pending().has_value());
  outbox.push(bytes(1), Lane::ordered());
  EXPECT_EQ(outbox.pending(), std::nullopt);
  EXPECT_EQ(drain(outbox), std::vector<int>{255});  // none of the queued is sent
}

TEST_F(Outbox, TheOrderedLaneIsBoundedByMessagesAndByBytes) {
  struct Case {
    const char* name;
    std::size_t message_bytes;
    std::size_t taken;  // pushes accepted before the next one closes the outbox
  };
  const Case cases[] = {
      {"one-byte messages: the count", 1, PeerOutbox::max_queued},
      {"4 MiB messages: the bytes", 4 << 20, PeerOutbox::max_queued_bytes / (4 << 20)},
      {"the largest message fits, a second doesn't", max_message_bytes, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOutbox bounded;
    // Pushes share one buffer; the outbox counts each push's bytes.
    auto message = std::make_shared<const std::vector<std::uint8_t>>(c.message_bytes, 7);
    for (std::size_t i = 0; i < c.taken; ++i) bounded.push(message, Lane::ordered());
    EXPECT_EQ(bounded.pending(), std::optional<std::size_t>(c.taken));
    bounded.push(bytes(1), Lane::latest(1));  // the newest-per-key lane isn't bounded by bytes
    EXPECT_TRUE(bounded.pending().has_value());
    bounded.push(message, Lane::ordered());
    EXPECT_EQ(bounded.pending(), std::nullopt);
    EXPECT_EQ(drain(bounded), std::vector<int>{255});
  }
}

TEST_F(Outbox, ABatchTakesWhatPopWouldInItsOrderUpToItsBytes) {
  auto sized = [](std::uint8_t tag, std::size_t size) {
    auto message = std::vector<std::uint8_t>(size, 0);
    message[0] = tag;
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(message));
  };
  outbox.push(sized(1, 100), Lane::ordered());
  outbox.push(sized(9, 10), Lane::latest(presence_key(3)));
  outbox.push(sized(2, 100), Lane::ordered());
  outbox.push(sized(3, 100), Lane::ordered());
  outbox.push(sized(8, 10), Lane::latest(presence_key(2)));
  outbox.push(sized(4, 1000), Lane::ordered());
  auto take = [&](std::size_t max_bytes) {
    std::vector<EncodedMessage> batch;
    std::vector<int> tags;
    const Popped::Kind kind = outbox.pop_batch(max_bytes, batch);
    if (kind == Popped::End) return std::vector<int>{255};
    for (const auto& message : batch) tags.push_back(message->front());
    return tags;
  };
  EXPECT_EQ(take(250), (std::vector<int>{1, 2}));
  // A message larger than the batch goes alone; the newest-per-key lane waits for the ordered.
  EXPECT_EQ(take(50), (std::vector<int>{3}));
  EXPECT_EQ(take(50), (std::vector<int>{4}));
  EXPECT_EQ(take(1000), (std::vector<int>{8, 9}));
  EXPECT_EQ(take(1000), std::vector<int>{});
  outbox.push(sized(5, 10), Lane::ordered());
  outbox.push(sized(7, 10), Lane::latest(presence_key(2)));
  outbox.finish_with(sized(6, 10));
  EXPECT_EQ(take(1000), (std::vector<int>{5, 6}));
  EXPECT_EQ(take(1000), std::vector<int>{255});
}

TEST_F(Outbox, ItIsBehindPastAMarkWhileItsWriterTakesAndTellsTheBacklogWhenItCatchesUp) {
  auto backlog = std::make_shared<Backlog>();
  PeerOutbox watched(backlog);
  const auto now = PeerOutbox::Clock::now();
  for (std::size_t i = 0; i < PeerOutbox::behind_messages; ++i) {
    watched.push(bytes(1), Lane::ordered());
  }
  EXPECT_FALSE(watched.behind(now));
  watched.push(bytes(1), Lane::ordered());
  EXPECT_TRUE(watched.behind(now));
  // A writer that has taken nothing for the stall limit waits on its peer, not on the relay.
  EXPECT_FALSE(watched.behind(now + PeerOutbox::stall_limit + std::chrono::seconds(1)));
  const auto before = backlog->eased().epoch();
  watched.pop();
  EXPECT_FALSE(watched.behind(PeerOutbox::Clock::now()));
  EXPECT_NE(backlog->eased().epoch(), before);
  // Past the byte mark too, with few messages.
  watched.push(std::make_shared<const std::vector<std::uint8_t>>(PeerOutbox::behind_bytes + 1, 1),
               Lane::ordered());
  EXPECT_TRUE(watched.behind(PeerOutbox::Clock::now()));
  const auto before_close = backlog->eased().epoch();
  watched.close();
  EXPECT_FALSE(watched.behind(PeerOutbox::Clock::now()));
  EXPECT_NE(backlog->eased().epoch(), before_close);
}

TEST_F(Outbox, FinishWithSendsTheQueueThenTheLastMessageThenEnds) {
  outbox.push(bytes(1), Lane::ordered());
  outbox.push(bytes(2), Lane::ordered());
  outbox.push(bytes(3), Lane::latest(3));
  outbox.finish_with(bytes(9));
  outbox.push(bytes(4), Lane::ordered());  // dropped
  EXPECT_EQ(outbox.pending(), std::nullopt);
  EXPECT_EQ(drain(outbox), (std::vector<int>{1, 2, 9, 255}));
}

TEST_F(Outbox, CloseEndsAtOnceAndLaterPushesAreDropped) {
  outbox.push(bytes(1), Lane::ordered());
  outbox.close();
  outbox.push(bytes(2), Lane::ordered());
  EXPECT_EQ(drain(outbox), std::vector<int>{255});
}

TEST_F(Outbox, ARoomWaitWakesWhenAPopLeavesTheWatchedLengthOrTheOutboxEnds) {
  bool woke = false;
  auto wait = [&]() -> boost::asio::awaitable<void> {
    co_await outbox.wait_for_room();
    woke = true;
  };
  for (int i = 0; i < 10; ++i) outbox.push(bytes(1), Lane::ordered());
  EXPECT_EQ(outbox.room_or_watch(8, 1000), std::optional<bool>(false));
  boost::asio::co_spawn(io, wait(), boost::asio::detached);
  io.poll();
  EXPECT_FALSE(woke);
  outbox.pop();
  io.poll();
  EXPECT_FALSE(woke);  // 9 still wait
  outbox.pop();
  io.poll();
  EXPECT_TRUE(woke);
  // Short enough already: nothing is watched and the caller goes on without waiting.
  EXPECT_EQ(outbox.room_or_watch(8, 1000), std::optional<bool>(true));
  // A waiter on an outbox that closes is woken too, and then finds it ended.
  woke = false;
  outbox.push(bytes(1), Lane::ordered());
  EXPECT_EQ(outbox.room_or_watch(8, 1000), std::optional<bool>(false));
  io.restart();  // the first waiter's end left the context out of work
  boost::asio::co_spawn(io, wait(), boost::asio::detached);
  io.poll();
  EXPECT_FALSE(woke);
  outbox.close();
  io.poll();
  EXPECT_TRUE(woke);
  EXPECT_EQ(outbox.room_or_watch(8, 1000), std::nullopt);
}

TEST(Backlog, FastSendersAreThoseAtOrAboveTheMeanOfTheLastWholeWindow) {
  Backlog backlog;
  // The start of a window, and the start of the next one.
  const Backlog::Clock::time_point first{Backlog::window_length * 1000};
  const auto second = first + Backlog::window_length;
  SenderTally busy, light, quiet;
  EXPECT_TRUE(backlog.is_fast(light, first));  // nobody has sent: nobody is known to be slower
  for (int i = 0; i < 9; ++i) backlog.count_message(busy, first);
  for (int i = 0; i < 3; ++i) backlog.count_message(light, first);
  // The mean of the senders of the last window is 6.
  EXPECT_TRUE(backlog.is_fast(busy, second));
  EXPECT_FALSE(backlog.is_fast(light, second));
  EXPECT_FALSE(backlog.is_fast(quiet, second));
  // Counts of this window decide only in the next: a window without any is forgotten.
  for (int i = 0; i < 20; ++i) backlog.count_message(light, second);
  EXPECT_FALSE(backlog.is_fast(light, second + Backlog::window_length / 2));
  EXPECT_TRUE(backlog.is_fast(light, second + Backlog::window_length));
  EXPECT_FALSE(backlog.is_fast(busy, second + Backlog::window_length));
  EXPECT_TRUE(backlog.is_fast(busy, second + 3 * Backlog::window_length));
}

TEST(Backlog, TheRoomIsBackedUpWhenMoreThanHalfItsOpenOutboxesAreBehind) {
  struct Case {
    const char* name;
    int open, behind, closed_behind;
    bool backed_up;
  };
  const Case cases[] = {
      {"one of two behind", 2, 1, 0, false},
      {"two of three behind", 3, 2, 0, true},
      {"two of four behind", 4, 2, 0, false},
      {"one alone can't be: it needs others sending", 1, 1, 0, false},
      {"closed outboxes don't count", 3, 1, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto relay = relay_new("s", Bytes32{}, generate_host_keypair(), io.get_executor());
    std::uint16_t id = 1;
    auto add = [&](bool behind, bool closed) {
      auto outbox = std::make_shared<PeerOutbox>(relay->backlog());
      const std::size_t count = behind ? PeerOutbox::behind_messages + 1 : 1;
      for (std::size_t i = 0; i < count; ++i) outbox->push(bytes(1), Lane::ordered());
      if (closed) outbox->close();
      relay->register_outbox(id++, outbox);
    };
    for (int i = 0; i < c.open; ++i) add(i < c.behind, false);
    for (int i = 0; i < c.closed_behind; ++i) add(true, true);
    EXPECT_EQ(relay->backed_up(PeerOutbox::Clock::now()), c.backed_up);
  }
}

TEST(Routing, RoutesReachTheNamedOutboxesInListOrder) {
  boost::asio::io_context io;
  auto relay = relay_new("s", Bytes32{}, generate_host_keypair(), io.get_executor());
  for (std::uint16_t id : {1, 2, 3}) {
    relay->register_outbox(id, std::make_shared<PeerOutbox>());
  }
  Envelopes envelopes;
  envelopes.push_back(ordered(server::PeerLeft{10}, Route::to(2)));
  envelopes.push_back(ordered(server::PeerLeft{11}, Route::everyone_but(2)));
  envelopes.push_back(ordered(server::PeerLeft{12}, Route::everyone()));
  envelopes.push_back(ordered(server::PeerLeft{13}, Route::to(9)));  // nobody: dropped
  envelopes.push_back(ordered(server::PeerLeft{14}, Route::everyone_but(0)));
  relay->route(std::move(envelopes));
  auto ids_of = [&](std::uint16_t peer) {
    std::vector<int> ids;
    while (true) {
      Popped popped = relay->outbox(peer)->pop();
      if (popped.kind != Popped::Message) return ids;
      auto message = decode_server_message(*popped.message);
      ids.push_back(std::get<server::PeerLeft>(*message).id);
    }
  };
  EXPECT_EQ(ids_of(1), (std::vector<int>{11, 12, 14}));
  EXPECT_EQ(ids_of(2), (std::vector<int>{10, 12, 14}));
  EXPECT_EQ(ids_of(3), (std::vector<int>{11, 12, 14}));
}

}  // namespace
}  // namespace velmora
