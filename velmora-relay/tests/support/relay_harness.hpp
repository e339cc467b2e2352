#pragma once
// A relay on 127.0.0.1 with a system-chosen port, run on two threads, and helpers that drive
// real clients against it with deadlines.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "client/connection.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "relay/intake.hpp"
#include "relay/relay.hpp"
#include "support/hang_limit.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

/// Runs a coroutine on `executor`; the future holds its result (optional because futures of
/// coroutines need a default value).
template <class T, class Executor>
std::future<std::optional<T>> spawn_future(Executor executor, boost::asio::awaitable<T> work) {
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return boost::asio::co_spawn(executor, wrapped(std::move(work)), boost::asio::use_future);
}

/// Relay limits short enough for tests.
inline RelaySettings quick_settings() {
  RelaySettings settings;
  settings.first_bytes_timeout = 1500ms;
  settings.upgrade_timeout = 1500ms;
  settings.signin_timeout = 1500ms;
  // Tests that answer a request never wait for this; the one that wants the time-out sets its own.
  settings.approval_timeout = 60s;
  settings.probe_read_timeout = 200ms;
  settings.resume_window = 2s;
  return settings;
}

/// A relay that listens nowhere, on an executor that runs only when the test runs it: for relay
/// logic called directly (a fresh host key, an all-zero link secret).
struct IdleRelay {
  boost::asio::io_context io;
  std::shared_ptr<Relay> relay =
      relay_new("Idle", Bytes32{}, generate_host_keypair(), io.get_executor());
};

class RelayHarness {
 public:
  /// With `connection_threads`, connections run on that many contexts of one thread each, as in
  /// the host; otherwise each on a strand of the harness's own two threads.
  explicit RelayHarness(RelaySettings settings = quick_settings(),
                        std::function<void(Room&)> configure = open_room,
                        unsigned connection_threads = 0) {
    keys = generate_host_keypair();
    secret = random_bytes_32();
    if (connection_threads > 0) {
      auto started = start_runtime(1, "relay-test", connection_threads);
      if (!started) throw std::runtime_error(started.error());
      connections = std::move(*started);
    }
    relay = relay_new("Test Session", secret, keys, io.get_executor(), settings,
                      connections ? connection_executors(*connections)
                                  : std::vector<boost::asio::any_io_executor>{});
    if (configure) {
      relay->apply([&](Room& room) {
        configure(room);
        return Envelopes{};
      });
    }
    auto started = start_relay(relay, "127.0.0.1", 0);
    if (!started) throw std::runtime_error(started.error());
    server = *started;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  ~RelayHarness() {
    server.stop();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    // The listener's pending accept holds a socket of a connection context, and the relay the
    // outboxes of peers still in the room: both go while the connection contexts are still there.
    io.destroy_tasks();
    server = {};
    relay.reset();
    if (connections) (void)shut_down_runtime(std::move(connections), no_shutdown_limit);
  }

  /// Joiners let in without asking.
  static void open_room(Room& room) { room.policy.ask = false; }

  std::uint16_t port() const { return server.endpoint.port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }

  /// Runs a coroutine on `executor` (the io_context when none) and waits for its result; past
  /// the limit (longer in sanitizer builds) it is a hang and ends the program.
  template <class T>
  T run(boost::asio::awaitable<T> work, std::optional<boost::asio::any_io_executor> executor = {},
        std::chrono::milliseconds limit = 20s) {
    auto future = spawn_future(executor ? *executor : io.get_executor(), std::move(work));
    limit = hang_limit(limit);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out after " << limit.count() << " ms";
      std::abort();  // a hung coroutine would hang the test program too
    }
    return *future.get();
  }

  /// A join request with the invite link's secret and this relay's key.
  JoinRequest request(std::string name, bool with_link = true) const {
    JoinRequest request;
    request.url = url();
    request.host_key = keys.public_key;
    if (with_link) request.secret = secret;
    request.name = std::move(name);
    return request;
  }

  Result<Joined, ClientError> join(JoinRequest request) {
    return run(connect_session(std::move(request)));
  }

  Joined must_join(std::string name) {
    auto joined = join(request(std::move(name)));
    if (!joined) throw std::runtime_error(describe(joined.error()));
    return std::move(*joined);
  }

  /// The next relay message for this client, within the limit.
  Result<ServerMessage, ClientError> receive(Joined& joined,
                                             std::chrono::milliseconds limit = 10s) {
    return run(receive_message(joined.receiver), std::nullopt, limit);
  }

  Result<void, ClientError> send(Joined& joined, ClientMessage message) {
    return run(send_message(joined.sender, message));
  }

  /// Receives until a message of type M arrives (other kinds are skipped).
  template <class M>
  M receive_until(Joined& joined) {
    while (true) {
      auto message = receive(joined);
      if (!message) throw std::runtime_error(describe(message.error()));
      if (auto* wanted = std::get_if<M>(&*message)) return *wanted;
    }
  }

  /// Waits for a condition on the relay, polling (longer in sanitizer builds).
  bool eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  std::size_t people() {
    return relay->read([](const Room& room) { return room.peers.size(); });
  }

  /// Gives a person `role` straight in the room, without telling anyone.
  void set_role(std::uint16_t peer, Role role) {
    change_room([&](Room& room) { room.peers[peer].role = role; });
  }

  /// Changes the room directly, sending nothing.
  void change_room(const std::function<void(Room&)>& change) {
    relay->apply([&](Room& room) {
      change(room);
      return Envelopes{};
    });
  }

  RuntimeContext io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::vector<std::thread> threads;
  std::unique_ptr<Runtime> connections;  ///< the connection contexts, when asked for
  HostKeypair keys;
  Bytes32 secret{};
  std::shared_ptr<Relay> relay;
  RelayServer server;
};

}  // namespace velmora::testing
