#pragma once
// Hand-driven clients for tests that must misbehave: raw TCP bytes, and a WebSocket joiner that
// runs each protocol step separately so that a test can break any one of them. The WebSocket
// code is compiled once, in raw_client.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/coro.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/hello.hpp"
#include "proto/messages.hpp"

namespace velmora::testing {

namespace net = boost::asio;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

/// What a raw exchange saw: the bytes that came back and whether the relay closed.
struct RawOutcome {
  std::string received;
  bool closed = false;
};

/// Connects, sends `bytes` (maybe none), and reads until the relay closes or `limit` passes.
net::awaitable<RawOutcome> raw_exchange(std::uint16_t port, std::string bytes,
                                        std::chrono::milliseconds limit);

/// A TCP connection to the relay on 127.0.0.1 from the loopback address `from` (all of
/// 127.0.0.0/8 is this computer, so tests can come from many addresses); none when it fails.
net::awaitable<std::optional<tcp::socket>> connect_from(std::string from, std::uint16_t port);

/// True when the relay closes `socket` within `limit`; whatever it sends first is skipped.
net::awaitable<bool> raw_closed_within(tcp::socket& socket, std::chrono::milliseconds limit);

/// One final client WebSocket frame as raw bytes (payloads up to 65535 bytes), masked with an
/// all-zero key, which leaves the payload as it is.
std::vector<std::uint8_t> masked_frame(std::uint8_t opcode,
                                       const std::vector<std::uint8_t>& payload);

/// The joiner's WebSocket over TCP.
struct RawWebSocket;

/// A WebSocket joiner whose every step is separate.
struct RawJoiner {
  explicit RawJoiner(net::any_io_executor executor, const Key32& host_key);
  ~RawJoiner();
  RawJoiner(const RawJoiner&) = delete;
  RawJoiner& operator=(const RawJoiner&) = delete;

  /// The executor the joiner's connection runs on.
  net::any_io_executor get_executor() const;

  /// Connects from the loopback address `from` and upgrades; with `tunnel` the request carries
  /// "cf-connecting-ip" with `tunnel_client`.
  net::awaitable<bool> open(std::uint16_t port, bool tunnel = false,
                            std::string from = "127.0.0.1");

  net::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes);

  /// Sends `text` as one text message.
  net::awaitable<bool> send_text(std::string text);

  /// The first handshake message with a hello of that version.
  net::awaitable<bool> send_hello(std::uint16_t version = PROTOCOL_VERSION);

  /// The next binary message, or none when the connection closed or `limit` passed.
  net::awaitable<std::optional<std::vector<std::uint8_t>>> read_binary(
      std::chrono::milliseconds limit = std::chrono::seconds(5));

  /// Reads the relay's hello and turns on transport mode when it lets us on.
  net::awaitable<std::optional<ServerHello>> read_server_hello();

  /// Seals one client message and gives its frames (not sent).
  std::vector<std::vector<std::uint8_t>> seal(const ClientMessage& message);

  /// Seals and sends one client message.
  net::awaitable<bool> send(const ClientMessage& message);

  /// Writes `bytes` straight to the socket in one piece, past the WebSocket layer.
  net::awaitable<bool> send_raw(const std::vector<std::uint8_t>& bytes);

  /// A Join, with a proof when a secret is given.
  client::Join join_message(std::optional<Bytes32> secret, std::string name = "Raw");

  /// The next relay message, or none when closed or after `limit`.
  net::awaitable<std::optional<ServerMessage>> receive(
      std::chrono::milliseconds limit = std::chrono::seconds(5));

  /// True when the relay closes the connection within `limit` (messages before it are skipped).
  net::awaitable<bool> closes_within(std::chrono::milliseconds limit);

  /// True when the relay resets the connection within `limit`; nothing is read, so whatever
  /// the relay sent before stays unread (a close that waits for the joiner to read is no reset).
  net::awaitable<bool> reset_within(std::chrono::milliseconds limit);

  std::unique_ptr<RawWebSocket> ws;
  std::string tunnel_client = "203.0.113.9";  ///< the address the tunnel names for us
  /// The socket's receive buffer, set before `open` connects: a small one fills at once when
  /// the joiner stops reading. None keeps the system's.
  std::optional<int> receive_buffer_bytes;
  HandshakeState handshake;
  std::optional<SecureChannel> channel;
  bool closed = false;
  bool close_frame = false;  ///< the relay closed with a WebSocket close frame
};

}  // namespace velmora::testing
