#pragma once
// A relay stand-in for the client's tests on 127.0.0.1 (ws://, or wss:// with a certificate made
// for the run): it accepts one connection per script, answers the Noise handshake, and plays
// the script; and a client runtime whose threads are apart from the fake's. The WebSocket and TLS
// code is compiled once, in client_fake_relay.cpp; scripts see plain functions.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/hello.hpp"
#include "support/fake_relay_streams.hpp"
#include "support/hang_limit.hpp"
#include "support/test_certificate.hpp"

namespace velmora::testing {

/// One accepted connection as the fake relay sees it.
struct FakePeer {
  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::unique_ptr<FakeSocket> socket;
  SecureChannel channel;  ///< after `respond_handshake`
  SealedFrames frames;
};

/// The next binary message from the client, or none when the stream ended or failed.
net::awaitable<std::optional<Bytes>> read_frame(FakePeer& peer);

/// Writes one binary (or text) message.
net::awaitable<bool> write_frame(FakePeer& peer, ByteSpan bytes, bool text = false);

/// Answers the client's handshake with `hello`; gives the client's hello, none on a failure.
net::awaitable<std::optional<ClientHello>> respond_handshake(FakePeer& peer,
                                                             const HostKeypair& keys,
                                                             const ServerHello& hello);

/// A message the fake couldn't take: the stream ended, or a frame or message was bad.
struct FakeReadError {
  bool ended = false;  ///< the stream ended or failed, rather than a frame or message being bad
  std::string text;
};

/// The next whole client message.
net::awaitable<Result<ClientMessage, FakeReadError>> read_client_message(FakePeer& peer);

/// Seals and writes one relay message.
net::awaitable<bool> send_server_message(FakePeer& peer, const ServerMessage& message);

/// Ends the connection the given way.
net::awaitable<void> end_connection(FakePeer& peer, FakeEnding ending);

/// What a script does with one accepted connection.
using FakeScript = std::function<net::awaitable<void>(FakePeer&)>;

/// The fake relay: one listening socket and two threads of its own.
class FakeRelay {
 public:
  explicit FakeRelay(std::optional<TestCertificate> certificate = std::nullopt);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  /// "ws://127.0.0.1:{port}/", or wss:// with a certificate.
  std::string url(const std::string& host = "127.0.0.1") const;
  const HostKeypair& keys() const;

  /// Plays `script` on the next connection once its TCP, TLS and WebSocket accepts succeed.
  void serve(FakeScript script);

  struct Server;  ///< the listening socket, the TLS context and the threads

 private:
  std::unique_ptr<Server> server_;
};

/// The client's own runtime: an io_context on `threads` threads.
class ClientRuntime {
 public:
  explicit ClientRuntime(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~ClientRuntime() {
    guard_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
  }
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  /// Starts `work` on the runtime; the future holds its result.
  template <class T>
  std::future<std::optional<T>> spawn(net::awaitable<T> work) {
    auto wrapped = [](net::awaitable<T> inner) -> net::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return net::co_spawn(io, wrapped(std::move(work)), net::use_future);
  }

  /// Runs `work` and waits for its result; a hang ends the test program.
  template <class T>
  T run(net::awaitable<T> work, std::chrono::milliseconds limit = hang_limit(20s)) {
    return wait(spawn(std::move(work)), limit);
  }

  /// Runs work that gives nothing, and waits for it.
  void run(net::awaitable<void> work, std::chrono::milliseconds limit = hang_limit(20s)) {
    auto wrapped = [](net::awaitable<void> inner) -> net::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    run(wrapped(std::move(work)), limit);
  }

  template <class T>
  static T wait(std::future<std::optional<T>> future,
                std::chrono::milliseconds limit = hang_limit(20s)) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the client hung for " << limit.count() << " ms";
      std::abort();
    }
    return std::move(*future.get());
  }

  net::io_context io;

 private:
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_{io.get_executor()};
  std::vector<std::thread> threads_;
};

/// A join request for the fake relay.
JoinRequest fake_request(const FakeRelay& relay, std::string name = "Ann");

/// The welcome the fake gives.
server::Welcome fake_welcome();

/// Answers the handshake, reads the Join and welcomes; false when any of it failed.
net::awaitable<bool> welcome_client(FakePeer& peer, const HostKeypair& keys);

}  // namespace velmora::testing
