#pragma once
// The client end of a relay connection: one attempt to join (`connect_session`) and the two
// halves of a joined connection.
//
// A joined connection may be used from any number of tasks on any threads at once: every use of
// its WebSocket and secure channel runs on the connection's own strand. Sends are served one at
// a time, in the order they reach the strand (so one task's messages go out in the order it sent
// them): each message is sealed and all its frames written before the next message is sealed,
// so frames never interleave and go out in nonce order. Receives are likewise served one at a
// time; each gets the next whole message.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "client/client_error.hpp"
#include "proto/messages.hpp"

namespace velmora {

/// What the halves of a joined connection share (the WebSocket, the secure channel, the strand).
/// When the last half that holds it goes, the connection is shut without a close message.
struct ClientConnection;

/// The sending half of a joined connection. Copies share the connection and its counters.
struct ClientSender {
  std::shared_ptr<ClientConnection> connection;

  /// Messages sealed for sending.
  std::uint64_t msgs() const;
  /// Encrypted frame bytes handed to the WebSocket.
  std::uint64_t bytes() const;
  /// The connection's strand: a place to run the connection's tasks (any other executor works
  /// too).
  boost::asio::any_io_executor executor() const;
};

/// The receiving half of a joined connection. Copies share the connection and its counters.
struct ClientReceiver {
  std::shared_ptr<ClientConnection> connection;

  /// Messages completed by reassembly.
  std::uint64_t msgs() const;
  /// Encrypted frame bytes received, frames of unfinished messages included.
  std::uint64_t bytes() const;
  /// The connection's strand: a place to run the connection's tasks (any other executor works
  /// too).
  boost::asio::any_io_executor executor() const;
};

/// A successful attempt: both halves (counters at 0: sign-in isn't counted) and what the relay's
/// `ServerHello` and `Welcome` said.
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
  /// For wss://: the certificate authorities (PEM) to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file;
};

/// One attempt to join through one address: WebSocket (over TLS for wss://, checking the
/// certificate chain and the host name), Noise handshake as initiator with the hellos, `Join`,
/// then waiting for `Welcome`, `Denied` or `Pending`. Never retries. Every failure, from a bad
/// URL or certificate to an unreachable host, is one `ClientError`; nothing is thrown. Dropping
/// the attempt closes its connection.
boost::asio::awaitable<Result<Joined, ClientError>> connect_session(JoinRequest request);

/// Encodes, seals and sends one message, waiting until all its frames are written. A sealing
/// error gives `Encryption` and sends nothing; a write error gives `ConnectionFailed`, and so do
/// all later sends, as the relay could no longer open what follows. Cancelling a send that is
/// still waiting for its turn sends nothing and leaves the connection as it was; cancelling one
/// that is writing ends the connection for sending.
boost::asio::awaitable<Result<void, ClientError>> send_message(const ClientSender& sender,
                                                               const ClientMessage& message);

/// Receives, reassembles and decodes the next relay message. The end of the stream gives
/// `Closed`; a failed read `ConnectionFailed`, a frame that doesn't open `Encryption`, a
/// message that doesn't decode `BadMessage`. After a failed or cancelled read, every later
/// receive gives the same error.
boost::asio::awaitable<Result<ServerMessage, ClientError>> receive_message(
    const ClientReceiver& receiver);

/// receive_message into `out`, reusing the buffers of the message it holds when the next one is
/// of the same kind (a reader that hands back its FileData allocates nothing per piece).
boost::asio::awaitable<Result<void, ClientError>> receive_message_into(
    const ClientReceiver& receiver, ServerMessage& out);

/// Sends a close message after any send under way and waits for the relay's; a failure is
/// ignored. Later sends fail.
boost::asio::awaitable<void> close_connection(const ClientSender& sender);

/// Closes the socket at once, without a close message, as a lost connection would: a send or
/// receive under way ends with an error, and so do later ones.
boost::asio::awaitable<void> drop_connection(const ClientSender& sender);

}  // namespace velmora
