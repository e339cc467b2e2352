#include "relay/websocket.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
/// How long the closing handshake may take before the socket is simply dropped.
constexpr auto close_timeout = std::chrono::seconds(5);

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

net::awaitable<void> read_into(RelaySocket& ws, std::shared_ptr<ReadAhead> read) {
  auto [ec, n] = co_await ws.async_read(read->buffer, use_tuple);
  // From here on only `read` is touched: the WebSocket may be gone.
  read->error = ec;
  read->finished = true;
  read->wake.try_send(boost::system::error_code{});
}
}  // namespace

std::shared_ptr<ReadAhead> start_read_ahead(RelaySocket& ws, bool watch_control_frames) {
  auto read = std::make_shared<ReadAhead>(ws.get_executor());
  // Installed before the read starts: a frame already buffered may be handled at once.
  if (watch_control_frames) {
    ws.control_callback([read](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) return;
      read->control = true;
      read->wake.try_send(boost::system::error_code{});
    });
  }
  net::co_spawn(ws.get_executor(), read_into(ws, read), net::detached);
  return read;
}

void stop_watching_control_frames(RelaySocket& ws) {
  ws.control_callback();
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
    auto [ec, n] = co_await ws.async_write(net::buffer(frame), net::as_tuple(net::use_awaitable));
    if (ec && outcome) outcome = unexpected(ec.message());
  }
  co_return outcome;
}

net::awaitable<void> close_websocket(RelaySocket& ws) {
  // A joiner that never answers our close frame mustn't keep the connection for ever.
  boost::beast::get_lowest_layer(ws).expires_after(close_timeout);
  auto [ec] =
      co_await ws.async_close(websocket::close_code::none, net::as_tuple(net::use_awaitable));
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
