#pragma once
// The fake relay's WebSocket over TLS, as the files that instantiate its parts see it: the TLS
// handshake with the upgrade request (fake_relay_tls_accept.cpp), the WebSocket accept
// (fake_relay_tls_upgrade.cpp), reads and writes (fake_relay_tls_io.cpp).

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_relay_ops.hpp"

namespace velmora::testing {

struct FakeTlsStream {
  FakeTlsStream(net::ip::tcp::socket socket, net::ssl::context& tls) : ws(std::move(socket), tls) {}

  fake_ops::websocket::stream<boost::beast::ssl_stream<fake_ops::beast::tcp_stream>> ws;
  fake_ops::beast::flat_buffer buffer;
};

/// The upgrade request read by `accept_tls`.
using FakeUpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

/// Accepts the WebSocket for an upgrade request already read; false on a failure.
net::awaitable<bool> accept_upgrade(FakeTlsStream& stream, const FakeUpgradeRequest& request);

}  // namespace velmora::testing
