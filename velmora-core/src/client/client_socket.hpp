#pragma once
// A connection's WebSocket, over TCP (ws://) or TLS (wss://), behind plain functions. Beast's
// WebSocket and TLS code is compiled once for each stream, in client_socket_plain.cpp and
// client_socket_tls.cpp; the rest of the client sees only these declarations. Only the
// connection's own code includes this, and uses a socket only on the connection's strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "client/client_error.hpp"
#include "client/ws_url.hpp"
#include "proto/wire.hpp"

namespace velmora {

/// A WebSocket over TCP, with the buffer its messages are read into.
struct PlainSocket;
/// A WebSocket over TLS, with its TLS context and the buffer its messages are read into.
struct TlsSocket;

/// A connection's WebSocket: none until `open_socket`, then over TCP or over TLS.
struct ClientSocket {
  std::shared_ptr<PlainSocket> plain;
  std::shared_ptr<TlsSocket> tls;
};

/// Opens the WebSocket for `url` on `strand`: TCP to the first of the host's addresses that
/// answers, for wss:// TLS (checking the chain against `ca_file`, else the system's authorities,
/// and the host name), then the WebSocket upgrade naming the host as the URL did. Every failure,
/// TLS set-up included, is one ConnectionFailed; nothing is thrown.
boost::asio::awaitable<Result<void, ClientError>> open_socket(
    ClientSocket& socket, const boost::asio::any_io_executor& strand, const WsUrl& url,
    const std::optional<std::filesystem::path>& ca_file);

/// Writes `bytes`, as they are, as one binary message.
boost::asio::awaitable<boost::system::error_code> write_binary(ClientSocket& socket,
                                                               ByteSpan bytes);

/// The payload of the next binary message, valid until the next read. Text, ping and pong are
/// skipped; a close, the end of the stream or a TLS stream ending without its close gives
/// `Closed`; other errors `ConnectionFailed`.
boost::asio::awaitable<Result<ByteSpan, ClientError>> read_binary(ClientSocket& socket);

/// Sends a close message and waits for the peer's.
boost::asio::awaitable<boost::system::error_code> close_socket(ClientSocket& socket);

/// Shuts and closes the TCP socket at once: a read or write under way ends with an error.
void shut_socket(ClientSocket& socket);

/// Ends any read or write still under way at `deadline`; none lifts the deadline.
void set_socket_deadline(ClientSocket& socket,
                         std::optional<std::chrono::steady_clock::time_point> deadline);

// The same for each kind of stream, defined in its own file.
boost::asio::awaitable<Result<void, ClientError>> open_plain_socket(
    ClientSocket& socket, const boost::asio::any_io_executor& strand, const WsUrl& url);
boost::asio::awaitable<Result<void, ClientError>> open_tls_socket(
    ClientSocket& socket, const boost::asio::any_io_executor& strand, const WsUrl& url,
    const std::optional<std::filesystem::path>& ca_file);
boost::asio::awaitable<boost::system::error_code> write_binary(PlainSocket& socket, ByteSpan bytes);
boost::asio::awaitable<boost::system::error_code> write_binary(TlsSocket& socket, ByteSpan bytes);
boost::asio::awaitable<Result<ByteSpan, ClientError>> read_binary(PlainSocket& socket);
boost::asio::awaitable<Result<ByteSpan, ClientError>> read_binary(TlsSocket& socket);
boost::asio::awaitable<boost::system::error_code> close_socket(PlainSocket& socket);
boost::asio::awaitable<boost::system::error_code> close_socket(TlsSocket& socket);
void shut_socket(PlainSocket& socket);
void shut_socket(TlsSocket& socket);
void set_socket_deadline(PlainSocket& socket,
                         std::optional<std::chrono::steady_clock::time_point> deadline);
void set_socket_deadline(TlsSocket& socket,
                         std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace velmora
