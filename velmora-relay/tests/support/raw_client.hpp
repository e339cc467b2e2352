#pragma once
// Hand-driven clients for tests that must misbehave: raw TCP bytes, and a WebSocket joiner that
// runs each protocol step separately so that a test can break any one of them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/hello.hpp"
#include "proto/messages.hpp"

namespace velmora::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/// What a raw exchange saw: the bytes that came back and whether the relay closed.
struct RawOutcome {
  std::string received;
  bool closed = false;
};

/// Connects, sends `bytes` (maybe none), and reads until the relay closes or `limit` passes.
inline net::awaitable<RawOutcome> raw_exchange(std::uint16_t port, std::string bytes,
                                               std::chrono::milliseconds limit) {
  auto executor = co_await net::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect({net::ip::make_address("127.0.0.1"), port}, use_tuple);
  if (!bytes.empty()) co_await net::async_write(socket, net::buffer(bytes), use_tuple);
  RawOutcome outcome;
  net::steady_timer timer(executor, limit);
  std::array<char, 4096> chunk{};
  while (true) {
    auto step = co_await (socket.async_read_some(net::buffer(chunk), use_tuple) ||
                          timer.async_wait(use_tuple));
    if (step.index() == 1) break;
    auto [ec, n] = std::get<0>(step);
    outcome.received.append(chunk.data(), n);
    if (ec) {
      outcome.closed = true;
      break;
    }
  }
  co_return outcome;
}

/// One final client WebSocket frame as raw bytes (payloads up to 65535 bytes), masked with an
/// all-zero key, which leaves the payload as it is.
inline std::vector<std::uint8_t> masked_frame(std::uint8_t opcode,
                                              const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(0x80 | opcode)};
  if (payload.size() < 126) {
    frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else {
    frame.push_back(0x80 | 126);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  }
  frame.insert(frame.end(), 4, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

/// A WebSocket joiner whose every step is separate.
struct RawJoiner {
  explicit RawJoiner(net::any_io_executor executor, const Key32& host_key)
      : ws(executor), handshake(noise_initiator(host_key)) {
    ws.binary(true);
    ws.read_message_max(1 << 20);
  }

  /// Connects and upgrades; with `tunnel` the request carries "cf-connecting-ip".
  net::awaitable<bool> open(std::uint16_t port, bool tunnel = false) {
    auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port), use_tuple);
    if (ec) co_return false;
    if (tunnel) {
      ws.set_option(
          beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
            request.set("CF-Connecting-IP", "203.0.113.9");
          }));
    }
    const std::string host = "127.0.0.1";
    std::tie(ec) = co_await ws.async_handshake(host, "/", use_tuple);
    co_return !ec;
  }

  net::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) {
    auto [ec, n] = co_await ws.async_write(net::buffer(bytes), use_tuple);
    co_return !ec;
  }

  /// The first handshake message with a hello of that version.
  net::awaitable<bool> send_hello(std::uint16_t version = PROTOCOL_VERSION) {
    const ClientHello hello{version, "raw test client"};
    auto message = write_message(handshake, encode_client_hello(hello));
    if (!message) co_return false;
    co_return co_await send_binary(std::move(*message));
  }

  /// The next binary message, or none when the connection closed or `limit` passed.
  net::awaitable<std::optional<std::vector<std::uint8_t>>> read_binary(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    net::steady_timer timer(ws.get_executor(), limit);
    beast::flat_buffer buffer;
    auto step = co_await (ws.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
    if (step.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(step);
    if (ec) {
      closed = true;
      co_return std::nullopt;
    }
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    co_return std::vector<std::uint8_t>(data, data + buffer.size());
  }

  /// Reads the relay's hello and turns on transport mode when it lets us on.
  net::awaitable<std::optional<ServerHello>> read_server_hello() {
    auto message = co_await read_binary();
    if (!message) co_return std::nullopt;
    auto payload = read_message(handshake, *message);
    if (!payload) co_return std::nullopt;
    auto hello = decode_server_hello(*payload);
    if (!hello) co_return std::nullopt;
    if (hello->ok) channel = make_secure_channel(*into_transport(std::move(handshake)));
    co_return *hello;
  }

  /// Seals one client message and gives its frames (not sent).
  std::vector<std::vector<std::uint8_t>> seal(const ClientMessage& message) {
    return *seal_message(*channel, encode_client_message(message));
  }

  /// Seals and sends one client message.
  net::awaitable<bool> send(const ClientMessage& message) {
    for (auto& frame : seal(message)) {
      if (!co_await send_binary(frame)) co_return false;
    }
    co_return true;
  }

  /// Writes `bytes` straight to the socket in one piece, past the WebSocket layer.
  net::awaitable<bool> send_raw(const std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = co_await net::async_write(beast::get_lowest_layer(ws).socket(),
                                             net::buffer(bytes), use_tuple);
    co_return !ec;
  }

  /// A Join, with a proof when a secret is given.
  client::Join join_message(std::optional<Bytes32> secret, std::string name = "Raw") {
    client::Join join;
    if (secret) join.auth = auth_tag(*secret, channel_handshake_hash(*channel));
    join.name = std::move(name);
    return join;
  }

  /// The next relay message, or none when closed or after `limit`.
  net::awaitable<std::optional<ServerMessage>> receive(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    while (true) {
      auto frame = co_await read_binary(limit);
      if (!frame) co_return std::nullopt;
      auto opened = open_frame(*channel, *frame);
      if (!opened) co_return std::nullopt;
      if (!opened->has_value()) continue;
      auto message = decode_server_message(**opened);
      if (!message) co_return std::nullopt;
      co_return *message;
    }
  }

  /// True when the relay closes the connection within `limit` (messages before it are skipped).
  net::awaitable<bool> closes_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return false;
      auto message = co_await read_binary(left);
      if (!message && !closed) co_return false;
    }
    co_return true;
  }

  beast::websocket::stream<beast::tcp_stream> ws;
  HandshakeState handshake;
  std::optional<SecureChannel> channel;
  bool closed = false;
};

}  // namespace velmora::testing
