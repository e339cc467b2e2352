#pragma once
// The WebSocket operations of client_socket.hpp as templates over the stream; included only by
// the files that instantiate them, once for each stream: client_socket_plain.cpp, and
// client_socket_tls.cpp with client_socket_tls_io.cpp (through client_socket_tls.hpp).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "async/coro.hpp"
#include "client/client_socket.hpp"

namespace velmora::socket_ops {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;

/// The WebSocket layer's usual message limit; the relay never sends a unit over 65,535 bytes.
inline constexpr std::size_t max_client_message_bytes = 64 * 1024 * 1024;

/// Room for a whole frame of the secure channel with its WebSocket header: a client masks what
/// it sends through this buffer, one buffer's worth per write to the socket.
inline constexpr std::size_t client_write_buffer_bytes = 65536 + 16;

/// Binary messages in one frame each, the message limit, and a write buffer that masks a whole
/// frame at once.
template <class WebSocket>
void configure(WebSocket& ws) {
  ws.read_message_max(max_client_message_bytes);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(client_write_buffer_bytes);
}

/// "host:port", with brackets around an IPv6 address.
std::string host_header(const WsUrl& url);

/// The peer ended the stream: a WebSocket close, the TCP end, or a TLS stream cut off without
/// its own close (a tunnel or proxy that drops the connection does that).
bool is_end_of_stream(const boost::system::error_code& ec);

/// Connects the WebSocket's TCP stream to the first address of the host that answers.
net::awaitable<Result<void, ClientError>> connect_tcp(beast::tcp_stream& stream, const WsUrl& url);

/// The WebSocket handshake; the request names the host as the URL did.
template <class WebSocket>
net::awaitable<Result<void, ClientError>> upgrade(WebSocket& ws, const WsUrl& url) {
  const std::string host = host_header(url);
  auto [ec] = co_await ws.async_handshake(host, url.target, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  co_return Result<void, ClientError>();
}

/// What the peer's close frame tells the person: for "try again later" (1013), which a relay
/// sends when the address has started too many sign-ins, that; otherwise nothing. The frame's
/// own text is never shown: before the handshake, anyone on the way could have written it.
template <class WebSocket>
std::string close_reason_text(const WebSocket& ws) {
  if (ws.reason().code != websocket::close_code::try_again_later) return {};
  return "too many sign-ins from your address; try again in a few seconds";
}

template <class WebSocket>
net::awaitable<boost::system::error_code> write_binary(WebSocket& ws, ByteSpan bytes) {
  auto [ec, n] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return ec;
}

template <class WebSocket>
net::awaitable<Result<ByteSpan, ClientError>> read_binary(WebSocket& ws,
                                                          beast::flat_buffer& buffer) {
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    // A relay that turns the connection away says so in its close frame.
    if (is_end_of_stream(ec)) co_return unexpected(ClientError::closed(close_reason_text(ws)));
    if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
    if (ws.got_text()) continue;
    co_return ByteSpan(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
  }
}

template <class WebSocket>
net::awaitable<boost::system::error_code> close(WebSocket& ws) {
  auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
  co_return ec;
}

template <class WebSocket>
void shut(WebSocket& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

template <class WebSocket>
void set_deadline(WebSocket& ws, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline) {
    beast::get_lowest_layer(ws).expires_at(*deadline);
  } else {
    beast::get_lowest_layer(ws).expires_never();
  }
}

}  // namespace velmora::socket_ops
