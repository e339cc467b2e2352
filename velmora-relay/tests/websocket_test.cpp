// The relay's writes to a peer that has stopped reading: each ends at once when cancelled, and
// on its own once the socket has taken nothing for the write stall limit, which resets the
// connection.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <thread>

#include "relay/websocket.hpp"
#include "support/channel_pair.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace velmora::testing {
namespace {

// A relay WebSocket whose peer, a joiner with a small receive buffer, stopped reading after the
// upgrade, with more queued for it than its socket and ours hold: nothing written after this
// reaches the socket.
struct StalledPeer {
  std::shared_ptr<RelaySocket> ws;
  std::shared_ptr<RawJoiner> joiner;
  SecureChannel channel = connected_channels().relay;
};

// The relay's end of the next connection, upgraded; none when that fails.
net::awaitable<std::shared_ptr<RelaySocket>> accept_upgraded(tcp::acceptor& acceptor,
                                                             SteadyClock::duration stall_limit) {
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (ec) co_return nullptr;
  auto ws = make_relay_socket(std::move(socket), stall_limit);
  if (!co_await accept_websocket(*ws, 5s)) co_return nullptr;
  co_return ws;
}

net::awaitable<bool> open_stalled(StalledPeer& peer, SteadyClock::duration stall_limit) {
  auto executor = co_await net::this_coro::executor;
  tcp::acceptor acceptor(executor, {net::ip::make_address("127.0.0.1"), 0});
  peer.joiner = std::make_shared<RawJoiner>(executor, Key32{});
  peer.joiner->receive_buffer_bytes = 4096;
  const auto port = acceptor.local_endpoint().port();
  auto [ws, opened] = co_await (accept_upgraded(acceptor, stall_limit) && peer.joiner->open(port));
  if (!ws || !opened) co_return false;
  peer.ws = std::move(ws);
  const Bytes message(60000, 0x5a);
  for (int i = 0; i < 200; ++i) {
    if (!queue_sealed(*peer.ws, peer.channel, message)) co_return false;
  }
  co_return true;
}

// Ends as soon as it has started: whatever it races is cancelled.
net::awaitable<void> cancel_at_once() {
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
}

/// One kind of write to a peer.
struct StalledWrite {
  const char* name;
  std::function<net::awaitable<boost::system::error_code>(RelaySocket&)> write;
};

const StalledWrite stalled_writes[] = {
    {"the relay's ping", [](RelaySocket& ws) { return ping_websocket(ws); }},
    {"the writer's send", [](RelaySocket& ws) { return send_queued(ws); }},
    {"a message before admission",
     [](RelaySocket& ws) {
       static const Bytes refusal(100, 0x41);
       return write_websocket(ws, refusal);
     }},
};

class StalledWrites : public ::testing::Test {
 protected:
  ~StalledWrites() override {
    guard.reset();
    thread.join();
  }

  template <class T>
  T run(net::awaitable<T> work) {
    auto future = spawn_future(io.get_executor(), std::move(work));
    const auto limit = hang_limit(20s);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "hung for " << limit.count() << " ms";
      std::abort();  // the hung write would hang the program too
    }
    return *future.get();
  }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

TEST_F(StalledWrites, ACancelledWriteEndsAtOnce) {
  for (const auto& c : stalled_writes) {
    SCOPED_TRACE(c.name);
    auto raced = run([&]() -> net::awaitable<std::optional<std::size_t>> {
      StalledPeer peer;
      if (!co_await open_stalled(peer, write_stall_limit)) co_return std::nullopt;
      auto ended = co_await (c.write(*peer.ws) || cancel_at_once());
      co_return ended.index();
    }());
    ASSERT_TRUE(raced.has_value());
    EXPECT_EQ(*raced, 1u);
  }
}

TEST_F(StalledWrites, AWriteTheSocketTakesNothingOfFailsAtTheStallLimitAndResetsTheConnection) {
  for (const auto& c : stalled_writes) {
    SCOPED_TRACE(c.name);
    struct Seen {
      bool opened = false;
      boost::system::error_code first, later;
      bool reset = false;
    };
    auto seen = run([&]() -> net::awaitable<Seen> {
      Seen seen;
      StalledPeer peer;
      seen.opened = co_await open_stalled(peer, 200ms);
      if (!seen.opened) co_return seen;
      seen.first = co_await c.write(*peer.ws);
      seen.reset = co_await peer.joiner->reset_within(5s);
      seen.later = co_await ping_websocket(*peer.ws);
      co_return seen;
    }());
    ASSERT_TRUE(seen.opened);
    EXPECT_TRUE(seen.first);
    EXPECT_TRUE(seen.reset);
    EXPECT_TRUE(seen.later);  // the queue stays failed
  }
}

}  // namespace
}  // namespace velmora::testing
