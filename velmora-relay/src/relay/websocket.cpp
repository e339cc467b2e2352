#include "relay/websocket.hpp"
#include "async/coro.hpp"

// The one file that instantiates Beast's WebSocket for the relay.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace velmora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct RelaySocket {
  explicit RelaySocket(net::ip::tcp::socket socket) : ws(beast::tcp_stream(std::move(socket))) {}

  websocket::stream<beast::tcp_stream> ws;
};

namespace {
/// How long the closing handshake may take before the socket is simply dropped.
constexpr auto close_timeout = std::chrono::seconds(5);
/// Largest upgrade request header; Beast's own default, named here because a joiner controls it.
constexpr std::uint32_t max_upgrade_header_bytes = 8192;

net::awaitable<void> read_into(RelaySocket& socket, std::shared_ptr<ReadAhead> read) {
  auto [ec, n] = co_await socket.ws.async_read(read->buffer, use_tuple);
  // From here on only `read` is touched: the WebSocket may be gone.
  read->error = ec;
  read->finished = true;
  read->wake.try_send(boost::system::error_code{});
}
}  // namespace

std::shared_ptr<RelaySocket> make_relay_socket(net::ip::tcp::socket socket) {
  auto made = std::make_shared<RelaySocket>(std::move(socket));
  made->ws.read_message_max(max_websocket_message_bytes);
  made->ws.binary(true);
  made->ws.auto_fragment(false);  // one frame per message: our messages are already small frames
  return made;
}

net::any_io_executor socket_executor(RelaySocket& socket) {
  return socket.ws.get_executor();
}

net::ip::tcp::socket& tcp_socket(RelaySocket& socket) {
  return beast::get_lowest_layer(socket.ws).socket();
}

void drop_relay_socket(RelaySocket& socket) {
  beast::get_lowest_layer(socket.ws).close();
}

net::awaitable<Result<std::optional<std::string>, std::string>> accept_websocket(
    RelaySocket& socket, std::chrono::steady_clock::duration limit) {
  auto& ws = socket.ws;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  beast::get_lowest_layer(ws).expires_after(limit);
  beast::flat_buffer buffer(max_upgrade_header_bytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(max_upgrade_header_bytes);
  auto [ec, n] = co_await http::async_read(beast::get_lowest_layer(ws), buffer, parser, use_tuple);
  if (!ec && !websocket::is_upgrade(parser.get())) ec = websocket::error::no_connection_upgrade;
  if (!ec) std::tie(ec) = co_await ws.async_accept(parser.get(), use_tuple);
  beast::get_lowest_layer(ws).expires_never();
  if (ec && std::chrono::steady_clock::now() >= deadline) {
    co_return unexpected(std::string("websocket handshake timeout"));
  }
  if (ec) co_return unexpected(ec.message());
  auto tunnel = parser.get().find("cf-connecting-ip");
  if (tunnel == parser.get().end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(tunnel->value()));
}

void set_socket_limit(RelaySocket& socket,
                      std::optional<std::chrono::steady_clock::duration> limit) {
  if (limit) {
    beast::get_lowest_layer(socket.ws).expires_after(*limit);
  } else {
    beast::get_lowest_layer(socket.ws).expires_never();
  }
}

net::awaitable<boost::system::error_code> read_websocket(RelaySocket& socket,
                                                         beast::flat_buffer& buffer) {
  auto [ec, n] = co_await socket.ws.async_read(buffer, use_tuple);
  co_return ec;
}

bool got_text(const RelaySocket& socket) {
  return socket.ws.got_text();
}

net::awaitable<boost::system::error_code> write_websocket(RelaySocket& socket, ByteSpan bytes) {
  auto [ec, n] = co_await socket.ws.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return ec;
}

net::awaitable<boost::system::error_code> ping_websocket(RelaySocket& socket) {
  auto [ec] = co_await socket.ws.async_ping({}, use_tuple);
  co_return ec;
}

std::shared_ptr<ReadAhead> start_read_ahead(RelaySocket& socket, bool watch_control_frames) {
  auto& ws = socket.ws;
  auto read = std::make_shared<ReadAhead>(ws.get_executor());
  // Installed before the read starts: a frame already buffered may be handled at once.
  if (watch_control_frames) {
    ws.control_callback([read](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) return;
      read->control = true;
      read->wake.try_send(boost::system::error_code{});
    });
  }
  net::co_spawn(ws.get_executor(), read_into(socket, read), net::detached);
  return read;
}

void stop_watching_control_frames(RelaySocket& socket) {
  socket.ws.control_callback();
}

net::awaitable<void> read_ahead_finished(ReadAhead& read) {
  while (!read.finished) {
    auto [ec] = co_await read.wake.async_receive(use_tuple);
    if (ec) co_return;  // cancelled
  }
}

net::awaitable<Result<void, std::string>> send_sealed(RelaySocket& ws, SecureChannel& channel,
                                                      ByteSpan message) {
  auto frames = seal_message(channel, message);
  if (!frames) co_return unexpected(describe(frames.error()));
  Result<void, std::string> outcome;
  for (const auto& frame : *frames) {
    const auto ec = co_await write_websocket(ws, frame);
    if (ec && outcome) outcome = unexpected(ec.message());
  }
  co_return outcome;
}

net::awaitable<void> close_websocket(RelaySocket& socket) {
  // A joiner that never answers our close frame mustn't keep the connection for ever.
  beast::get_lowest_layer(socket.ws).expires_after(close_timeout);
  auto [ec] = co_await socket.ws.async_close(websocket::close_code::none, use_tuple);
  (void)ec;  // the connection ends either way
}

net::awaitable<std::string> send_denied(RelaySocket& ws, SecureChannel& channel,
                                        std::string reason) {
  const auto bytes = encode_server_message(server::Denied{reason});
  co_await send_sealed(ws, channel, bytes);
  co_await close_websocket(ws);
  co_return reason;
}

std::string endpoint_text(const net::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace velmora
