#pragma once
// Inside a joined connection: the WebSocket, the secure channel and the strand that every use of
// them runs on. Only the connection's own code includes this.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/fatal.hpp"
#include "base/result.hpp"
#include "client/client_error.hpp"
#include "client/turns.hpp"
#include "crypto/secure_channel.hpp"

namespace velmora {

/// A client WebSocket over plain TCP (ws://).
using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
/// A client WebSocket over TLS (wss://).
using TlsWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

/// One connection, from its first TCP packet to its end. Every member but the counters is
/// touched only by coroutines running on `strand`; the counters are read from anywhere.
struct ConnectionState {
  explicit ConnectionState(boost::asio::any_io_executor s) : strand(std::move(s)) {}

  boost::asio::any_io_executor strand;  ///< a strand, wrapped once: copies share it

  std::shared_ptr<boost::asio::ssl::context> tls;  ///< declared first: outlives the TLS stream
  std::variant<std::monostate, PlainWebSocket, TlsWebSocket> ws;
  SecureChannel channel;
  Turns reading;                          ///< one receive at a time
  Turns writing;                          ///< one message's frames, or the close, at a time
  boost::beast::flat_buffer read_buffer;  ///< the frame last read, its memory reused
  Bytes encoded;                          ///< the message being sent, its memory reused
  SealedFrames frames;                    ///< the frames being written, their memory reused
  /// Set by `close_connection`: a read that ends from now on ends because of it.
  bool closing = false;
  /// Set when a read failed or was cancelled: the WebSocket can't be read any more.
  std::optional<ClientError> read_error;
  /// Set when a write failed or was cancelled: a message may have gone out in part, so nothing
  /// may follow it.
  std::optional<ClientError> write_error;
  std::atomic<std::uint64_t> msgs_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> msgs_received{0};
  std::atomic<std::uint64_t> bytes_received{0};
};

/// What the halves of a joined connection hold. When the last half goes the socket is shut on
/// the strand, which ends any read or write still under way.
struct ClientConnection {
  explicit ClientConnection(std::shared_ptr<ConnectionState> s) : state(std::move(s)) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection();

  std::shared_ptr<ConnectionState> state;
};

/// Calls `fn` with the connection's WebSocket, plain or TLS.
template <class Fn>
decltype(auto) with_websocket(ConnectionState& state, Fn&& fn) {
  if (auto* plain = std::get_if<PlainWebSocket>(&state.ws)) return fn(*plain);
  if (auto* tls = std::get_if<TlsWebSocket>(&state.ws)) return fn(*tls);
  fatal("a connection's WebSocket is used before it exists");
}

/// The payload of the next binary WebSocket message, read into `buffer` and valid until the
/// buffer is read into again. Text, ping and pong are skipped; a close, the end of the stream or
/// a TLS stream ending without its close gives `Closed`; other errors `ConnectionFailed`.
template <class WebSocket>
boost::asio::awaitable<Result<ByteSpan, ClientError>> recv_binary_message(
    WebSocket& ws, boost::beast::flat_buffer& buffer);

}  // namespace velmora
