#pragma once
// The relay's WebSocket type and the few writes every phase of a connection shares.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>

#include "base/result.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/messages.hpp"

namespace velmora {

/// A server-side WebSocket over one accepted TCP connection.
using RelaySocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

/// Largest WebSocket message or frame the relay accepts: one Noise transport message.
inline constexpr std::size_t max_websocket_message_bytes = 65535;

/// Seals an encoded message and sends each frame as one binary WebSocket message; gives the
/// first failure's text. Every frame is tried even after one failed send.
boost::asio::awaitable<Result<void, std::string>> send_sealed(RelaySocket& ws,
                                                              SecureChannel& channel,
                                                              ByteSpan message);

/// Sends a close frame without a status code; a failure is ignored.
boost::asio::awaitable<void> close_websocket(RelaySocket& ws);

/// Sends `Denied` with the reason, then closes the WebSocket; gives the reason back.
boost::asio::awaitable<std::string> send_denied(RelaySocket& ws, SecureChannel& channel,
                                                std::string reason);

/// "ip:port", or "[ipv6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace velmora
