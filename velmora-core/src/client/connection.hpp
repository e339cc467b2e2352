#pragma once
// The client end of a relay connection: one attempt to join (`connect_session`) and the two
// halves of a joined connection, which share the WebSocket and the secure channel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "client/client_error.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/messages.hpp"

namespace velmora {

/// A client WebSocket over plain TCP (ws://).
using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
/// A client WebSocket over TLS (wss://).
using TlsWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

/// What both halves of a joined connection share. Use both halves from coroutines running on
/// `executor()` of either half: the WebSocket allows one read and one write at a time there.
struct ClientConnection {
  std::shared_ptr<boost::asio::ssl::context> tls;  ///< outlives the TLS stream
  std::variant<std::unique_ptr<PlainWebSocket>, std::unique_ptr<TlsWebSocket>> ws;
  std::mutex channel_mutex;  ///< held for one seal or one open
  SecureChannel channel;
  // Buffers reused from message to message: the sending half's (one send at a time, as the
  // WebSocket allows one write at a time) and the receiving half's.
  Bytes send_encoded;
  SealedFrames send_frames;
  boost::beast::flat_buffer receive_buffer;
};

/// The sending half of a joined connection.
struct ClientSender {
  std::shared_ptr<ClientConnection> connection;
  std::uint64_t msgs = 0;   ///< messages sealed for sending
  std::uint64_t bytes = 0;  ///< encrypted frame bytes sent

  /// The executor the connection's I/O runs on.
  boost::asio::any_io_executor executor() const;
};

/// The receiving half of a joined connection.
struct ClientReceiver {
  std::shared_ptr<ClientConnection> connection;
  std::uint64_t msgs = 0;   ///< messages completed by reassembly
  std::uint64_t bytes = 0;  ///< encrypted frame bytes received

  /// The executor the connection's I/O runs on.
  boost::asio::any_io_executor executor() const;
};

/// A successful attempt: both halves and what the relay's `ServerHello` and `Welcome` said.
struct Joined {
  ClientSender sender;
  ClientReceiver receiver;
  std::string session;
  std::uint16_t you = 0;
  std::vector<PeerInfo> roster;
  Token16 resume{};
  bool resumed = false;
};

/// What one attempt signs in with.
struct JoinRequest {
  std::string url;                      ///< ws:// or wss://
  Key32 host_key{};                     ///< the host's Noise static public key
  std::optional<Key32> secret;          ///< the invite link's session secret
  std::string name;                     ///< display name
  std::optional<std::string> id_token;  ///< Google ID token
  std::optional<Token16> resume;        ///< resume token of the last `Welcome`
  std::string client = "godot-plugin 0.1.0";
  /// Called with the text of each `Pending` while the relay holds the join for approval.
  std::function<void(const std::string&)> on_pending;
  /// How long the relay may take to decide after the Join was sent.
  std::chrono::steady_clock::duration decision_timeout = std::chrono::seconds(180);
};

/// One attempt to join through one address: WebSocket, Noise handshake as initiator with the
/// hellos, `Join`, then waiting for `Welcome`, `Denied` or `Pending`. Never retries.
boost::asio::awaitable<Result<Joined, ClientError>> connect_session(JoinRequest request);

/// Encodes, seals and sends one message.
boost::asio::awaitable<Result<void, ClientError>> send_message(ClientSender& sender,
                                                               const ClientMessage& message);

/// Receives, reassembles and decodes the next relay message.
boost::asio::awaitable<Result<ServerMessage, ClientError>> receive_message(
    ClientReceiver& receiver);

/// receive_message into `out`, reusing the buffers of the message it holds when the next one is
/// of the same kind (a reader that hands back its FileData allocates nothing per piece).
boost::asio::awaitable<Result<void, ClientError>> receive_message_into(ClientReceiver& receiver,
                                                                       ServerMessage& out);

/// Sends a close frame and waits for the relay's; a failure is ignored.
boost::asio::awaitable<void> close_connection(ClientSender& sender);

/// The payload of the next binary WebSocket message; text, ping and pong are skipped, a close
/// or the end of the stream gives `Closed`, other errors `ConnectionFailed`.
template <class WebSocket>
boost::asio::awaitable<Result<std::vector<std::uint8_t>, ClientError>> recv_binary_message(
    WebSocket& ws);

}  // namespace velmora
