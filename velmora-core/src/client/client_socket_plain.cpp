// The client's WebSocket over plain TCP (ws://): the one file that instantiates Beast's
// WebSocket over a TCP stream for the client. The helpers both kinds of stream share are here.

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "client/client_socket_ops.hpp"

namespace velmora {

using namespace socket_ops;

/// A client WebSocket over plain TCP (ws://).
using PlainWebSocket = websocket::stream<beast::tcp_stream>;

// Defined only here, so the rest of the client holds PlainSocket as an incomplete type through
// ClientSocket's shared pointer.
struct PlainSocket {
  // The WebSocket's TCP stream is built on the connection's strand, so its handlers run there.
  explicit PlainSocket(const net::any_io_executor& strand) : ws(strand) {}

  PlainWebSocket ws;
  beast::flat_buffer buffer;  ///< the message last read, its memory reused
};

namespace socket_ops {

namespace {

// The host's addresses.
net::awaitable<Result<tcp::resolver::results_type, ClientError>> resolve(const WsUrl& url) {
  const net::any_io_executor executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  // The resolver takes the port as a numeric service string; port 443 becomes "443".
  const std::string service = std::to_string(url.port);
  auto [ec, results] = co_await resolver.async_resolve(url.host, service, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  co_return results;
}

}  // namespace

net::awaitable<Result<void, ClientError>> connect_tcp(beast::tcp_stream& stream, const WsUrl& url) {
  auto endpoints = co_await resolve(url);
  if (!endpoints) co_return unexpected(endpoints.error());
  // async_connect tries the resolved addresses in order and stops at the first that accepts. If
  // every one fails, the error is reported as ConnectionFailed.
  auto [ec, endpoint] = co_await stream.async_connect(*endpoints, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  // A failure to disable Nagle's delay is left in ec and is not treated as an error.
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return Result<void, ClientError>();
}

std::string host_header(const WsUrl& url) {
  // Any colon in the host is taken as an IPv6 address, so host ::1 with port 8443 gives
  // [::1]:8443.
  const bool v6 = url.host.find(':') != std::string::npos;
  if (v6) return fmt::format("[{}]:{}", url.host, url.port);
  return fmt::format("{}:{}", url.host, url.port);
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  // A plain stream never yields stream_truncated, so one test serves both kinds of stream.
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == net::ssl::error::stream_truncated;
}

}  // namespace socket_ops

net::awaitable<Result<void, ClientError>> open_plain_socket(ClientSocket& socket,
                                                            const net::any_io_executor& strand,
                                                            const WsUrl& url) {
  // The socket is set before connecting, so after a failed attempt a plain stream still exists for
  // later calls such as shut_socket.
  socket.plain = std::make_shared<PlainSocket>(strand);
  auto& ws = socket.plain->ws;
  configure(ws);
  if (auto connected = co_await connect_tcp(beast::get_lowest_layer(ws), url); !connected) {
    co_return unexpected(connected.error());
  }
  co_return co_await upgrade(ws, url);
}

net::awaitable<boost::system::error_code> write_binary(PlainSocket& socket, ByteSpan bytes) {
  return socket_ops::write_binary(socket.ws, bytes);
}

net::awaitable<Result<ByteSpan, ClientError>> read_binary(PlainSocket& socket) {
  return socket_ops::read_binary(socket.ws, socket.buffer);
}

net::awaitable<boost::system::error_code> close_socket(PlainSocket& socket) {
  return socket_ops::close(socket.ws);
}

void shut_socket(PlainSocket& socket) {
  shut(socket.ws);
}

void set_socket_deadline(PlainSocket& socket,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  set_deadline(socket.ws, deadline);
}

}  // namespace velmora
