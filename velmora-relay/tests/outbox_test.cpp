// The outbox's two lanes, its bound and its endings, and routing into outboxes.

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
  PeerOutbox outbox{io.get_executor()};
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

TEST(Routing, RoutesReachTheNamedOutboxesInListOrder) {
  boost::asio::io_context io;
  auto relay = relay_new("s", Bytes32{}, generate_host_keypair(), io.get_executor());
  for (std::uint16_t id : {1, 2, 3}) {
    relay->register_outbox(id, std::make_shared<PeerOutbox>(io.get_executor()));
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
