#pragma once
// A client of the relay for benchmarks that must cost far less than the relay itself: signs in
// as the editor does (WebSocket, Noise, Join), then sends sealed messages and either opens what
// arrives or only counts its frames, straight from the socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/coro.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/hello.hpp"
#include "proto/messages.hpp"

namespace velmora::bench {

namespace net = boost::asio;
namespace beast = boost::beast;

/// One connection to the relay and its secure channel, once signed in.
struct RawPeer {
  explicit RawPeer(net::any_io_executor executor) : ws(std::move(executor)) {}

  beast::websocket::stream<beast::tcp_stream> ws;
  std::optional<SecureChannel> channel;
};

/// Reads and opens messages, each shown to `done`, until `done` says one ends the wait; that
/// message, or none when the connection fails first.
template <class Done>
net::awaitable<std::optional<ServerMessage>> receive_until(RawPeer& peer, Done done) {
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await peer.ws.async_read(buffer, use_tuple);
    if (ec) co_return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    auto opened = open_frame(*peer.channel, ByteSpan(data, buffer.size()));
    if (!opened) co_return std::nullopt;
    if (!opened->has_value()) continue;
    auto message = decode_server_message(**opened);
    if (!message) co_return std::nullopt;
    if (done(*message)) co_return std::move(*message);
  }
}

/// Reads and opens messages until one of type M; none when the connection fails first.
template <class M>
net::awaitable<std::optional<M>> receive_until(RawPeer& peer) {
  auto is_wanted = [](const ServerMessage& message) { return std::holds_alternative<M>(message); };
  auto message = co_await receive_until(peer, is_wanted);
  if (!message) co_return std::nullopt;
  co_return std::get<M>(std::move(*message));
}

/// Seals and sends one message; false when the connection failed.
inline net::awaitable<bool> send_sealed(RawPeer& peer, const ClientMessage& message) {
  auto frames = seal_message(*peer.channel, encode_client_message(message));
  if (!frames) co_return false;
  for (auto frame : *frames) {
    auto [ec, n] = co_await peer.ws.async_write(net::buffer(frame.data(), frame.size()), use_tuple);
    if (ec) co_return false;
  }
  co_return true;
}

/// Connects to the relay on 127.0.0.1:`port`, signs in with the session's key and secret under
/// `name`, and waits for Welcome.
inline net::awaitable<bool> join_relay(RawPeer& peer, std::uint16_t port, const Key32& key,
                                       const Bytes32& secret, std::string name) {
  auto& socket = peer.ws;
  socket.binary(true);
  socket.read_message_max(max_frame_bytes);
  auto [ec] = co_await beast::get_lowest_layer(socket).async_connect(
      {net::ip::make_address("127.0.0.1"), port}, use_tuple);
  if (!ec) std::tie(ec) = co_await socket.async_handshake("127.0.0.1", "/", use_tuple);
  if (ec) co_return false;
  HandshakeState handshake = noise_initiator(key);
  auto first = write_message(handshake, encode_client_hello({PROTOCOL_VERSION, "bench"}));
  if (!first) co_return false;
  std::tie(ec, std::ignore) = co_await socket.async_write(net::buffer(*first), use_tuple);
  beast::flat_buffer buffer;
  if (!ec) std::tie(ec, std::ignore) = co_await socket.async_read(buffer, use_tuple);
  if (ec) co_return false;
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  auto payload = read_message(handshake, ByteSpan(data, buffer.size()));
  if (!payload) co_return false;
  auto hello = decode_server_hello(*payload);
  if (!hello || !hello->ok) co_return false;
  peer.channel = make_secure_channel(*into_transport(std::move(handshake)));
  client::Join join;
  join.auth = auth_tag(secret, channel_handshake_hash(*peer.channel));
  join.name = std::move(name);
  // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
  const ClientMessage join_message = std::move(join);
  if (!co_await send_sealed(peer, join_message)) co_return false;
  co_return (co_await receive_until<server::Welcome>(peer)).has_value();
}

/// Reads what arrives straight from the socket until it ends and adds the number of binary
/// WebSocket frames to `frames`, without opening them; the messages the caller waits for must
/// each be one frame, and nothing may wait unread in the WebSocket's own buffer.
inline net::awaitable<void> count_frames(RawPeer& peer, std::atomic<std::uint64_t>& frames) {
  auto& socket = beast::get_lowest_layer(peer.ws).socket();
  std::vector<std::uint8_t> chunk(256 * 1024);
  std::vector<std::uint8_t> head;  // a frame header cut off at the end of a read
  std::uint64_t skip = 0;          // payload bytes of the current frame still to come
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), use_tuple);
    if (ec) co_return;
    std::size_t at = 0;
    std::uint64_t counted = 0;
    while (at < n) {
      if (skip > 0) {
        const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n - at));
        skip -= taken;
        at += taken;
        continue;
      }
      head.push_back(chunk[at++]);
      if (head.size() < 2) continue;
      const std::uint8_t length7 = head[1] & 0x7f;  // a server's frames aren't masked
      const std::size_t head_bytes = length7 == 126 ? 4 : length7 == 127 ? 10 : 2;
      if (head.size() < head_bytes) continue;
      std::uint64_t length = length7;
      if (head_bytes > 2) {
        length = 0;
        for (std::size_t i = 2; i < head_bytes; ++i) length = length << 8 | head[i];
      }
      if ((head[0] & 0x0f) == 0x2) ++counted;
      skip = length;
      head.clear();
    }
    frames.fetch_add(counted, std::memory_order_relaxed);
  }
}

}  // namespace velmora::bench
