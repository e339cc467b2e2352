#include "relay/websocket.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
/// How long the closing handshake may take before the socket is simply dropped.
constexpr auto close_timeout = std::chrono::seconds(5);
}  // namespace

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
