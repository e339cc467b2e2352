// The two halves of a joined connection used from many tasks on many threads at once, against
// the fake relay: messages go out whole and in nonce order, and the relay's answers come back
// in the order it sent them.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "support/client_fake_relay.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using namespace net::experimental::awaitable_operators;

/// One message of a sender task: the task and its count in the path, a body of `size` bytes.
ClientMessage numbered_note(int task, int count, std::size_t size) {
  Bytes data(size, static_cast<std::uint8_t>(count));
  return client::SceneNote{"t" + std::to_string(task) + "/" + std::to_string(count), data};
}

/// What the echoing fake relay saw.
struct EchoLog {
  std::mutex mutex;
  std::vector<std::string> paths;  ///< in arrival order
  std::string failure;             ///< the first frame or message the relay couldn't take
};

/// Answers every `SceneNote` with the same note until the client goes.
net::awaitable<void> echo_notes(FakePeer& peer, EchoLog& log) {
  while (true) {
    auto message = co_await read_client_message(peer);
    if (!message) {
      std::lock_guard lock(log.mutex);
      if (!message.error().ended) log.failure = message.error().text;
      co_return;
    }
    auto* note = std::get_if<client::SceneNote>(&*message);
    if (!note) continue;
    {
      std::lock_guard lock(log.mutex);
      log.paths.push_back(note->path);
    }
    const ServerMessage echo = server::SceneNote{note->path, 0, note->data};
    const bool sent = co_await send_server_message(peer, echo);
    if (!sent) co_return;
  }
}

/// Welcomes, then echoes.
net::awaitable<void> echo_relay(FakePeer& peer, const HostKeypair& keys, EchoLog& log) {
  const bool welcomed = co_await welcome_client(peer, keys);
  if (welcomed) co_await echo_notes(peer, log);
}

net::awaitable<bool> send_notes(ClientSender sender, int task, int count) {
  for (int i = 0; i < count; ++i) {
    // Every fourth message is cut into several frames.
    const std::size_t size = i % 4 == 3 ? 3 * max_piece_bytes + 100 : 40 + i;
    const ClientMessage note = numbered_note(task, i, size);
    auto sent = co_await send_message(sender, note);
    if (!sent) co_return false;
  }
  co_return true;
}

net::awaitable<std::vector<std::string>> receive_notes(ClientReceiver receiver, int count) {
  std::vector<std::string> paths;
  while (static_cast<int>(paths.size()) < count) {
    auto message = co_await receive_message(receiver);
    if (!message) co_return paths;
    auto* note = std::get_if<server::SceneNote>(&*message);
    if (note) paths.push_back(note->path);
  }
  co_return paths;
}

// The count in each path, per task, must run 0, 1, 2, ...: each task's messages in its order.
void expect_each_task_in_order(const std::vector<std::string>& paths, int tasks, int count) {
  std::vector<int> next(tasks, 0);
  for (const auto& path : paths) {
    const int task = std::stoi(path.substr(1, path.find('/') - 1));
    const int n = std::stoi(path.substr(path.find('/') + 1));
    ASSERT_EQ(n, next[task]) << path;
    ++next[task];
  }
  for (int task = 0; task < tasks; ++task) EXPECT_EQ(next[task], count) << "task " << task;
}

class ClientHalves : public ::testing::TestWithParam<bool> {
 protected:
  ClientHalves() {
    if (GetParam()) {
      certificate = make_test_certificate({});
      ca_file = dir.write("ca.pem", certificate->cert_pem);
    }
    relay.emplace(certificate);
  }

  JoinRequest request() const {
    JoinRequest r = fake_request(*relay);
    if (GetParam()) r.ca_file = ca_file;
    return r;
  }

  testing::TempDir dir;
  std::filesystem::path ca_file;
  std::optional<TestCertificate> certificate;
  EchoLog log;  // written by the fake relay until it goes
  std::atomic<bool> go{false};
  std::optional<FakeRelay> relay;
};

INSTANTIATE_TEST_SUITE_P(WsAndWss, ClientHalves, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(ClientHalves, ManySendersOnManyThreadsSendWholeMessagesInNonceOrder) {
  relay->serve([&](FakePeer& peer) { return echo_relay(peer, relay->keys(), log); });
  // The halves are used from another runtime's threads than the one the connection was made on.
  // That runtime is made first so that it goes last: the connection's runtime hands results to
  // it, and its threads must have stopped before the context they post to is destroyed.
  ClientRuntime users(4);
  ClientRuntime connection_runtime(1);
  auto joined = connection_runtime.run(connect_session(request()));
  ASSERT_TRUE(joined) << describe(joined.error());

  constexpr int tasks = 8, per_task = 40;
  auto received = users.spawn(receive_notes(joined->receiver, tasks * per_task));
  std::vector<std::future<std::optional<bool>>> sent;
  for (int task = 0; task < tasks; ++task) {
    sent.push_back(users.spawn(send_notes(joined->sender, task, per_task)));
  }
  for (auto& done : sent) EXPECT_TRUE(ClientRuntime::wait(std::move(done)));
  const auto at_client = ClientRuntime::wait(std::move(received));

  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.failure, "");
  ASSERT_EQ(log.paths.size(), std::size_t{tasks * per_task});
  expect_each_task_in_order(log.paths, tasks, per_task);
  EXPECT_EQ(at_client, log.paths);  // the answers in the order the relay sent them
  EXPECT_EQ(joined->sender.msgs(), std::uint64_t{tasks * per_task});
  EXPECT_EQ(joined->receiver.msgs(), std::uint64_t{tasks * per_task});
  EXPECT_GT(joined->sender.bytes(), std::uint64_t{tasks * (per_task / 4) * 3 * max_piece_bytes});
}

TEST_P(ClientHalves, ReceiversTakeTurnsAndEachGetsWholeMessages) {
  relay->serve([&](FakePeer& peer) { return echo_relay(peer, relay->keys(), log); });
  ClientRuntime users(4);
  auto joined = users.run(connect_session(request()));
  ASSERT_TRUE(joined) << describe(joined.error());

  constexpr int receivers = 4, per_receiver = 30;
  std::vector<std::future<std::optional<std::vector<std::string>>>> received;
  for (int r = 0; r < receivers; ++r) {
    received.push_back(users.spawn(receive_notes(joined->receiver, per_receiver)));
  }
  EXPECT_TRUE(users.run(send_notes(joined->sender, 0, receivers * per_receiver)));
  std::vector<std::string> all;
  for (auto& got : received) {
    auto paths = ClientRuntime::wait(std::move(got));
    EXPECT_EQ(paths.size(), std::size_t{per_receiver});
    all.insert(all.end(), paths.begin(), paths.end());
  }
  std::sort(all.begin(), all.end());
  std::lock_guard lock(log.mutex);
  auto expected = log.paths;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);  // each message went to exactly one receiver
}

/// Welcomes, then reads nothing until `go` is set, then echoes.
net::awaitable<void> stalled_relay(FakePeer& peer, const HostKeypair& keys,
                                   const std::atomic<bool>& go, EchoLog& log) {
  const bool welcomed = co_await welcome_client(peer, keys);
  if (!welcomed) co_return;
  const net::any_io_executor executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  while (!go.load()) {
    timer.expires_after(5ms);
    co_await timer.async_wait(use_tuple);
  }
  co_await echo_notes(peer, log);
}

TEST_P(ClientHalves, ASendCancelledWhileWaitingForItsTurnSendsNothing) {
  relay->serve([&](FakePeer& peer) { return stalled_relay(peer, relay->keys(), go, log); });
  ClientRuntime users(2);
  auto joined = users.run(connect_session(request()));
  ASSERT_TRUE(joined) << describe(joined.error());

  // A 16 MiB message fills the socket buffers while the relay doesn't read; the next send
  // waits for its turn and is given up.
  const ClientMessage big = numbered_note(0, 0, max_message_bytes - 64);
  auto big_sent = users.spawn(send_message(joined->sender, big));
  const auto writing_deadline = std::chrono::steady_clock::now() + 10s;
  while (joined->sender.bytes() == 0 && std::chrono::steady_clock::now() < writing_deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto given_up = [](ClientSender sender) -> net::awaitable<bool> {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    net::steady_timer timer(executor, 300ms);
    const ClientMessage note = numbered_note(0, 99, 10);
    auto first = co_await (send_message(sender, note) || timer.async_wait(use_tuple));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(users.run(given_up(joined->sender)));
  go = true;
  EXPECT_TRUE(ClientRuntime::wait(std::move(big_sent)));
  const ClientMessage after = numbered_note(0, 1, 10);
  EXPECT_TRUE(users.run(send_message(joined->sender, after)));
  auto echoes = users.run(receive_notes(joined->receiver, 2));

  EXPECT_EQ(echoes, (std::vector<std::string>{"t0/0", "t0/1"}));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.failure, "");
  EXPECT_EQ(joined->sender.msgs(), 2u);
}

TEST_P(ClientHalves, DroppingBothHalvesClosesTheConnection) {
  std::promise<bool> ended;
  relay->serve([&](FakePeer& peer) -> net::awaitable<void> {
    const bool welcomed = co_await welcome_client(peer, relay->keys());
    if (!welcomed) co_return;
    auto message = co_await read_client_message(peer);
    ended.set_value(!message && message.error().ended);
  });
  ClientRuntime users(2);
  {
    auto joined = users.run(connect_session(request()));
    ASSERT_TRUE(joined) << describe(joined.error());
    ClientSender copy = joined->sender;  // a copy is a half too
  }
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST_P(ClientHalves, AfterTheCloseSendsFailAndTheReceiveEnds) {
  relay->serve([&](FakePeer& peer) -> net::awaitable<void> {
    const bool welcomed = co_await welcome_client(peer, relay->keys());
    if (!welcomed) co_return;
    co_await read_client_message(peer);  // the close, answered by the WebSocket layer
  });
  ClientRuntime users(2);
  auto joined = users.run(connect_session(request()));
  ASSERT_TRUE(joined) << describe(joined.error());
  auto receiving = users.spawn(receive_message(joined->receiver));
  users.run(close_connection(joined->sender));
  auto received = ClientRuntime::wait(std::move(receiving));
  ASSERT_FALSE(received);
  EXPECT_EQ(describe(received.error()), "connection closed");
  auto sent = users.run(send_message(joined->sender, client::Leave{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(describe(sent.error()), "connection closed");
  EXPECT_EQ(joined->sender.msgs(), 0u);
}

}  // namespace
}  // namespace velmora
