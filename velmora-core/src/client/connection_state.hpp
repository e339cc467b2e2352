#pragma once
// Inside a joined connection: the WebSocket, the secure channel and the strand that every use of
// them runs on. Only the connection's own code includes this.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/client_error.hpp"
#include "client/client_socket.hpp"
#include "client/turns.hpp"
#include "crypto/secure_channel.hpp"

namespace velmora {

/// One connection, from its first TCP packet to its end. Every member but the counters is
/// touched only by coroutines running on `strand`; the counters are read from anywhere.
struct ConnectionState {
  explicit ConnectionState(boost::asio::any_io_executor s) : strand(std::move(s)) {}

  boost::asio::any_io_executor strand;  ///< a strand, wrapped once: copies share it

  ClientSocket ws;  ///< with the buffer of the frame last read, its memory reused
  SecureChannel channel;
  Turns reading;        ///< one receive at a time
  Turns writing;        ///< one message's frames, or the close, at a time
  Bytes encoded;        ///< the message being sent, its memory reused
  SealedFrames frames;  ///< the frames being written, their memory reused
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

}  // namespace velmora
