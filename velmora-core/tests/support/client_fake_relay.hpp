#pragma once
// A relay stand-in for the client's tests on 127.0.0.1 (ws://, or wss:// with a certificate made
// for the run): it accepts one connection per script, answers the Noise handshake, and plays
// the script; and a client runtime whose threads are apart from the fake's.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/connection.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/hello.hpp"
#include "support/test_certificate.hpp"

namespace velmora::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using FakePlainSocket = websocket::stream<beast::tcp_stream>;
using FakeTlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

/// One accepted connection as the fake relay sees it.
struct FakePeer {
  std::variant<std::monostate, FakePlainSocket, FakeTlsSocket> ws;
  SecureChannel channel;  ///< after `respond_handshake`
  beast::flat_buffer buffer;
  SealedFrames frames;
};

template <class Fn>
decltype(auto) with_fake_socket(FakePeer& peer, Fn&& fn) {
  if (auto* plain = std::get_if<FakePlainSocket>(&peer.ws)) return fn(*plain);
  return fn(std::get<FakeTlsSocket>(peer.ws));
}

/// The next binary message from the client, or none when the stream ended or failed.
inline net::awaitable<std::optional<Bytes>> read_frame(FakePeer& peer) {
  peer.buffer.clear();
  auto [ec, n] = co_await with_fake_socket(
      peer, [&](auto& ws) { return ws.async_read(peer.buffer, use_tuple); });
  if (ec) co_return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(peer.buffer.data().data());
  co_return Bytes(data, data + n);
}

/// Writes one binary (or text) message.
inline net::awaitable<bool> write_frame(FakePeer& peer, ByteSpan bytes, bool text = false) {
  auto [ec, n] = co_await with_fake_socket(peer, [&](auto& ws) {
    ws.text(text);
    return ws.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
  });
  co_return !ec;
}

/// Answers the client's handshake with `hello`; gives the client's hello, none on a failure.
inline net::awaitable<std::optional<ClientHello>> respond_handshake(FakePeer& peer,
                                                                    const HostKeypair& keys,
                                                                    const ServerHello& hello) {
  auto first = co_await read_frame(peer);
  if (!first) co_return std::nullopt;
  HandshakeState handshake = noise_params(keys.private_key);
  auto payload = read_message(handshake, *first);
  if (!payload) co_return std::nullopt;
  auto client_hello = decode_client_hello(*payload);
  auto second = write_message(handshake, encode_server_hello(hello));
  if (!client_hello || !second) co_return std::nullopt;
  const bool sent = co_await write_frame(peer, *second);
  if (!sent) co_return std::nullopt;
  if (hello.ok) peer.channel = make_secure_channel(*into_transport(std::move(handshake)));
  co_return *client_hello;
}

/// A message the fake couldn't take: the stream ended, or a frame or message was bad.
struct FakeReadError {
  bool ended = false;  ///< the stream ended or failed, rather than a frame or message being bad
  std::string text;
};

/// The next whole client message.
inline net::awaitable<Result<ClientMessage, FakeReadError>> read_client_message(FakePeer& peer) {
  while (true) {
    auto frame = co_await read_frame(peer);
    if (!frame) co_return unexpected(FakeReadError{true, "the stream ended"});
    auto opened = open_frame_view(peer.channel, *frame);
    if (!opened) co_return unexpected(FakeReadError{false, describe(opened.error())});
    if (!opened->has_value()) continue;
    auto message = decode_client_message(**opened);
    if (!message)
      co_return unexpected(FakeReadError{false, std::string(describe(message.error()))});
    co_return std::move(*message);
  }
}

/// Seals and writes one relay message.
inline net::awaitable<bool> send_server_message(FakePeer& peer, const ServerMessage& message) {
  if (!seal_message_into(peer.channel, encode_server_message(message), peer.frames)) {
    co_return false;
  }
  for (const auto& frame : peer.frames) {
    const bool sent = co_await write_frame(peer, frame);
    if (!sent) co_return false;
  }
  co_return true;
}

/// How the fake ends a connection.
enum class FakeEnding {
  WebSocketClose,  ///< a WebSocket close, answered
  TlsClose,        ///< a TLS close, then the TCP end, without a WebSocket close (TCP end on ws)
  TcpEnd,          ///< the TCP end alone: over TLS, a stream cut off without its close
};

inline net::awaitable<void> end_connection(FakePeer& peer, FakeEnding ending) {
  auto& tcp = with_fake_socket(
      peer, [](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
  if (ending == FakeEnding::WebSocketClose) {
    co_await with_fake_socket(
        peer, [](auto& ws) { return ws.async_close(websocket::close_code::normal, use_tuple); });
  } else if (auto* tls = std::get_if<FakeTlsSocket>(&peer.ws);
             tls && ending == FakeEnding::TlsClose) {
    tcp.expires_after(200ms);  // the TLS close then waits for an answer that never comes
    co_await tls->next_layer().async_shutdown(use_tuple);
  }
  boost::system::error_code ignored;
  tcp.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  tcp.socket().close(ignored);
}

/// What a script does with one accepted connection.
using FakeScript = std::function<net::awaitable<void>(FakePeer&)>;

/// The fake relay: one listening socket and two threads of its own.
class FakeRelay {
 public:
  explicit FakeRelay(std::optional<TestCertificate> certificate = std::nullopt)
      : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    if (certificate) {
      tls_.emplace(net::ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(certificate->cert_pem));
      tls_->use_private_key(net::buffer(certificate->key_pem), net::ssl::context::pem);
    }
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~FakeRelay() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  /// "ws://127.0.0.1:{port}/", or wss:// with a certificate.
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/";
  }
  const HostKeypair& keys() const { return keys_; }

  /// Plays `script` on the next connection once its TCP, TLS and WebSocket accepts succeed.
  void serve(FakeScript script) {
    net::co_spawn(io_, accept_one(std::move(script)), net::detached);
  }

 private:
  net::awaitable<void> accept_one(FakeScript script) {
    const auto strand = net::make_strand(io_);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, use_tuple);
    if (ec) co_return;
    FakePeer peer;
    if (tls_) {
      auto& ws = peer.ws.emplace<FakeTlsSocket>(std::move(socket), *tls_);
      beast::get_lowest_layer(ws).expires_after(5s);
      auto [shaken] =
          co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, use_tuple);
      if (shaken) co_return;
      beast::get_lowest_layer(ws).expires_never();
    } else {
      peer.ws.emplace<FakePlainSocket>(std::move(socket));
    }
    auto [accepted] = co_await with_fake_socket(peer, [](auto& ws) {
      ws.binary(true);
      ws.read_message_max(64 * 1024 * 1024);
      return ws.async_accept(use_tuple);
    });
    if (accepted) co_return;
    co_await script(peer);
  }

  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_{
      io_.get_executor()};
  net::ip::tcp::acceptor acceptor_;
  std::optional<net::ssl::context> tls_;
  HostKeypair keys_ = generate_host_keypair();
  std::vector<std::thread> threads_;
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
  T run(net::awaitable<T> work, std::chrono::milliseconds limit = 20s) {
    return wait(spawn(std::move(work)), limit);
  }

  /// Runs work that gives nothing, and waits for it.
  void run(net::awaitable<void> work, std::chrono::milliseconds limit = 20s) {
    auto wrapped = [](net::awaitable<void> inner) -> net::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    run(wrapped(std::move(work)), limit);
  }

  template <class T>
  static T wait(std::future<std::optional<T>> future, std::chrono::milliseconds limit = 20s) {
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
inline JoinRequest fake_request(const FakeRelay& relay, std::string name = "Ann") {
  JoinRequest request;
  request.url = relay.url();
  request.host_key = relay.keys().public_key;
  request.name = std::move(name);
  return request;
}

/// The welcome the fake gives.
inline server::Welcome fake_welcome() {
  server::Welcome w;
  w.you = 3;
  w.roster = {PeerInfo{3, "Ann", 0x1c7ed6, Via::Lan, std::nullopt, false, Role::Editor}};
  w.resume.fill(7);
  w.resumed = true;
  return w;
}

/// Answers the handshake, reads the Join and welcomes; false when any of it failed.
inline net::awaitable<bool> welcome_client(FakePeer& peer, const HostKeypair& keys) {
  const ServerHello hello{PROTOCOL_VERSION, "Fake", true, ""};
  auto shaken = co_await respond_handshake(peer, keys, hello);
  if (!shaken) co_return false;
  auto join = co_await read_client_message(peer);
  if (!join || !std::holds_alternative<client::Join>(*join)) co_return false;
  const ServerMessage welcome = fake_welcome();
  co_return co_await send_server_message(peer, welcome);
}

}  // namespace velmora::testing
