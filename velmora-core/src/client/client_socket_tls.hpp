#pragma once
// The client's WebSocket over TLS (wss://) as client_socket_tls.cpp (TLS set-up and
// handshake), client_socket_tls_upgrade.cpp (the WebSocket upgrade) and client_socket_tls_io.cpp
// (reads, writes and the close) see it; included by those only, so that each instantiates its
// part of Beast's TLS WebSocket and none the whole.

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>

#include "client/client_socket_ops.hpp"

namespace velmora {

/// A client WebSocket over TLS (wss://).
using TlsWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct TlsSocket {
  TlsSocket(const boost::asio::any_io_executor& strand,
            std::shared_ptr<boost::asio::ssl::context> tls)
      : context(std::move(tls)), ws(strand, *context) {}

  std::shared_ptr<boost::asio::ssl::context> context;  ///< declared first: outlives the stream
  TlsWebSocket ws;
  boost::beast::flat_buffer buffer;  ///< the message last read, its memory reused
};

/// The WebSocket handshake over the open TLS stream, naming the host as the URL did.
boost::asio::awaitable<Result<void, ClientError>> upgrade_tls(TlsSocket& socket, const WsUrl& url);

}  // namespace velmora
