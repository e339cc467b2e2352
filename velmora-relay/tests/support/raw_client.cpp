/*
 * Test clients that run the relay's connection steps one at a time so a test can break any of
 * them. The free functions work on plain TCP: they connect, send bytes, and watch for a close or a
 * timeout, with each wait racing a read against a steady_timer. RawJoiner keeps its Beast
 * WebSocket behind RawWebSocket, so the header needs no Beast types. A test calls open, then
 * send_hello and read_server_hello. Only an accepted hello sets `channel`, and seal, send,
 * join_message and receive all need it. read_binary records `closed` and `close_frame`, and
 * closes_within reads those flags.
 */
#include "support/raw_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>

#include "crypto/join_proof.hpp"

namespace velmora::testing {

namespace beast = boost::beast;

// Defined only here, so the header can forward-declare it and hold it through a unique_ptr.
struct RawWebSocket {
  explicit RawWebSocket(net::any_io_executor executor) : ws(std::move(executor)) {}
  beast::websocket::stream<beast::tcp_stream> ws;
};

// The timer is armed once, so `limit` caps the whole exchange, not each read.
net::awaitable<RawOutcome> raw_exchange(std::uint16_t port, std::string bytes,
                                        std::chrono::milliseconds limit) {
  auto executor = co_await net::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect({net::ip::make_address("127.0.0.1"), port}, use_tuple);
  if (!bytes.empty()) co_await net::async_write(socket, net::buffer(bytes), use_tuple);
  RawOutcome outcome;
  net::steady_timer timer(executor, limit);
  std::array<char, 4096> chunk{};
  while (true) {
    // The || operator lets the first of the two finish and cancels the other; variant index 1
    // means the timer won.
    auto step = co_await (socket.async_read_some(net::buffer(chunk), use_tuple) ||
                          timer.async_wait(use_tuple));
    if (step.index() == 1) break;
    auto [ec, n] = std::get<0>(step);
    // Bytes from a read that also reports an error are kept before the loop stops.
    outcome.received.append(chunk.data(), n);
    // Any error counts as the relay closing, including a plain end of stream.
    if (ec) {
      outcome.closed = true;
      break;
    }
  }
  co_return outcome;
}

net::awaitable<std::optional<tcp::socket>> connect_from(std::string from, std::uint16_t port) {
  tcp::socket socket(co_await net::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  // Port 0 lets the system pick the source port; only the source address is fixed.
  if (!ec) socket.bind({net::ip::make_address(from), 0}, ec);
  if (ec) co_return std::nullopt;
  std::tie(ec) =
      co_await socket.async_connect({net::ip::make_address("127.0.0.1"), port}, use_tuple);
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// Unlike raw_exchange, received bytes are thrown away and only the close matters.
net::awaitable<bool> raw_closed_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  net::steady_timer timer(socket.get_executor(), limit);
  std::array<char, 4096> chunk{};
  while (true) {
    auto step = co_await (socket.async_read_some(net::buffer(chunk), use_tuple) ||
                          timer.async_wait(use_tuple));
    if (step.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(step);
    if (ec) co_return true;
  }
}

std::vector<std::uint8_t> masked_frame(std::uint8_t opcode,
                                       const std::vector<std::uint8_t>& payload) {
  // 0x80 sets FIN, so the frame is final.
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(0x80 | opcode)};
  // The second byte's top bit marks the frame as masked. A payload of 5 bytes gives 0x85. A
  // payload of 300 gives 0xFE, then 0x01 and 0x2C as the 16-bit length.
  if (payload.size() < 126) {
    frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else {
    frame.push_back(0x80 | 126);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  }
  // Four mask-key bytes come between the length and the payload.
  frame.insert(frame.end(), 4, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

RawJoiner::RawJoiner(net::any_io_executor executor, const Key32& host_key)
    : ws(std::make_unique<RawWebSocket>(std::move(executor))),
      handshake(noise_initiator(host_key)) {
  // Binary is the default message type; send_text switches it only for its own write.
  ws->ws.binary(true);
  // Incoming messages above 1 MiB (1 << 20 bytes) fail the read.
  ws->ws.read_message_max(1 << 20);
}

RawJoiner::~RawJoiner() = default;

net::any_io_executor RawJoiner::get_executor() const {
  return ws->ws.get_executor();
}

net::awaitable<bool> RawJoiner::open(std::uint16_t port, bool tunnel, std::string from) {
  auto& socket = ws->ws;
  auto& tcp_socket = beast::get_lowest_layer(socket).socket();
  boost::system::error_code ec;
  tcp_socket.open(tcp::v4(), ec);
  if (!ec) tcp_socket.bind({net::ip::make_address(from), 0}, ec);
  // The buffer size must be set before connecting, since the window is agreed during the TCP
  // handshake.
  if (!ec && receive_buffer_bytes) {
    tcp_socket.set_option(net::socket_base::receive_buffer_size(*receive_buffer_bytes), ec);
  }
  if (ec) co_return false;
  std::tie(ec) = co_await beast::get_lowest_layer(socket).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port), use_tuple);
  if (ec) co_return false;
  if (tunnel) {
    // The lambda copies `tunnel_client` now, so a later change to it does not affect this
    // connection.
    socket.set_option(beast::websocket::stream_base::decorator(
        [client = tunnel_client](beast::websocket::request_type& request) {
          request.set("CF-Connecting-IP", client);
        }));
  }
  const std::string host = "127.0.0.1";
  std::tie(ec) = co_await socket.async_handshake(host, "/", use_tuple);
  co_return !ec;
}

net::awaitable<bool> RawJoiner::send_binary(std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await ws->ws.async_write(net::buffer(bytes), use_tuple);
  co_return !ec;
}

net::awaitable<bool> RawJoiner::send_text(std::string text) {
  ws->ws.text(true);
  auto [ec, n] = co_await ws->ws.async_write(net::buffer(text), use_tuple);
  // Restores binary mode so later send_binary and send calls go out as binary messages.
  ws->ws.binary(true);
  co_return !ec;
}

net::awaitable<bool> RawJoiner::send_hello(std::uint16_t version) {
  const ClientHello hello{version, "raw test client"};
  // The hello travels inside the first handshake message; a failed write_message means nothing is
  // sent.
  auto message = write_message(handshake, encode_client_hello(hello));
  if (!message) co_return false;
  co_return co_await send_binary(std::move(*message));
}

net::awaitable<std::optional<std::vector<std::uint8_t>>> RawJoiner::read_binary(
    std::chrono::milliseconds limit) {
  net::steady_timer timer(ws->ws.get_executor(), limit);
  beast::flat_buffer buffer;
  auto step = co_await (ws->ws.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
  // A timeout leaves `closed` false, so callers can tell a silent relay from a closed one.
  if (step.index() == 1) co_return std::nullopt;
  auto [ec, n] = std::get<0>(step);
  if (ec) {
    closed = true;
    // `close_frame` is true only for a WebSocket close; a dropped socket sets just `closed`.
    close_frame = ec == beast::websocket::error::closed;
    co_return std::nullopt;
  }
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  co_return std::vector<std::uint8_t>(data, data + buffer.size());
}

net::awaitable<std::optional<ServerHello>> RawJoiner::read_server_hello() {
  auto message = co_await read_binary();
  if (!message) co_return std::nullopt;
  auto payload = read_message(handshake, *message);
  if (!payload) co_return std::nullopt;
  auto hello = decode_server_hello(*payload);
  if (!hello) co_return std::nullopt;
  // Only an accepted hello moves the handshake into transport mode; a refusal is still returned,
  // but `channel` stays empty.
  if (hello->ok) channel = make_secure_channel(*into_transport(std::move(handshake)));
  co_return *hello;
}

// A message can seal into several frames, and each one is sent as its own binary message.
std::vector<std::vector<std::uint8_t>> RawJoiner::seal(const ClientMessage& message) {
  auto sealed = seal_message(*channel, encode_client_message(message));
  std::vector<std::vector<std::uint8_t>> frames;
  if (!sealed) return frames;
  for (ByteSpan frame : *sealed) frames.emplace_back(frame.begin(), frame.end());
  return frames;
}

net::awaitable<bool> RawJoiner::send(const ClientMessage& message) {
  for (auto& frame : seal(message)) {
    // Stops at the first failed write, so the frames after it are never sent.
    if (!co_await send_binary(frame)) co_return false;
  }
  co_return true;
}

// Goes around Beast, so a frame built by masked_frame reaches the relay unchanged.
net::awaitable<bool> RawJoiner::send_raw(const std::vector<std::uint8_t>& bytes) {
  auto [ec, n] = co_await net::async_write(beast::get_lowest_layer(ws->ws).socket(),
                                           net::buffer(bytes), use_tuple);
  co_return !ec;
}

client::Join RawJoiner::join_message(std::optional<Bytes32> secret, std::string name) {
  client::Join join;
  // The proof binds the secret to this channel's handshake hash, so it needs the channel that an
  // accepted hello sets up.
  if (secret) join.auth = auth_tag(*secret, channel_handshake_hash(*channel));
  join.name = std::move(name);
  return join;
}

net::awaitable<std::optional<ServerMessage>> RawJoiner::receive(std::chrono::milliseconds limit) {
  while (true) {
    auto frame = co_await read_binary(limit);
    if (!frame) co_return std::nullopt;
    auto opened = open_frame(*channel, *frame);
    if (!opened) co_return std::nullopt;
    // An inner empty value means the frame was accepted without yet completing a message, so the
    // next frame is read. Each read gets the full `limit` again.
    if (!opened->has_value()) continue;
    auto message = decode_server_message(**opened);
    if (!message) co_return std::nullopt;
    co_return *message;
  }
}

net::awaitable<bool> RawJoiner::closes_within(std::chrono::milliseconds limit) {
  // One deadline covers every read, so skipped messages use up the same time budget.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    auto message = co_await read_binary(left);
    // A timeout with no close ends the wait as false.
    if (!message && !closed) co_return false;
  }
  co_return true;
}

net::awaitable<bool> RawJoiner::reset_within(std::chrono::milliseconds limit) {
  auto& socket = beast::get_lowest_layer(ws->ws).socket();
  net::steady_timer timer(socket.get_executor(), limit);
  // A reset is an error on the socket; unread data or the end of the stream are not.
  auto step = co_await (socket.async_wait(tcp::socket::wait_error, use_tuple) ||
                        timer.async_wait(use_tuple));
  if (step.index() == 1) co_return false;
  boost::asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> error;
  boost::system::error_code ec;
  socket.get_option(error, ec);
  // Only ECONNRESET counts; any other pending socket error gives false.
  co_return !ec && error.value() == ECONNRESET;
}

}  // namespace velmora::testing
