#pragma once
// The relay's WebSocket and every operation on it that a phase of a connection uses. Beast's
// WebSocket code is compiled once, in websocket.cpp; the rest of the relay sees only these plain
// declarations.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/signal.hpp"
#include "base/result.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/messages.hpp"

namespace velmora {

/// A server-side WebSocket over one accepted TCP connection.
struct RelaySocket;

/// Largest WebSocket message or frame the relay accepts: one Noise transport message.
inline constexpr std::size_t max_websocket_message_bytes = 65535;

/// How long a write may wait without the socket taking a byte before the connection fails: a
/// live peer's system takes bytes within a few round trips, so one that takes nothing for as
/// long as the relay leaves between two pings has stopped reading.
inline constexpr std::chrono::seconds write_stall_limit{25};

/// A WebSocket over the accepted `socket`, not yet upgraded: binary messages of one frame each,
/// at most `max_websocket_message_bytes`. A write that the socket takes nothing of for
/// `stall_limit` fails, and so does every later one: the connection is reset.
std::shared_ptr<RelaySocket> make_relay_socket(
    boost::asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration stall_limit = write_stall_limit);

/// The strand the connection runs on.
boost::asio::any_io_executor socket_executor(RelaySocket& ws);

/// The TCP socket under the WebSocket, for what comes before the upgrade (probes).
boost::asio::ip::tcp::socket& tcp_socket(RelaySocket& ws);

/// Closes the TCP connection at once, without a closing handshake: every read or write under
/// way, and every later one, ends with an error. Runs on the connection's strand.
void drop_relay_socket(RelaySocket& ws);

/// Reads the upgrade request (at most 8 KiB of header) and accepts it, within `limit`; gives
/// the value of its "cf-connecting-ip" header when it came through the tunnel (it names that
/// header), none otherwise. A request that isn't a WebSocket upgrade gets no reply at all;
/// running out of time gives "websocket handshake timeout".
boost::asio::awaitable<Result<std::optional<std::string>, std::string>> accept_websocket(
    RelaySocket& ws, std::chrono::steady_clock::duration limit);

/// Ends any read or write still under way `limit` from now; none lifts the limit.
void set_socket_limit(RelaySocket& ws, std::optional<std::chrono::steady_clock::duration> limit);

/// Reads the next message into `buffer` (which the caller clears); its error, if any.
boost::asio::awaitable<boost::system::error_code> read_websocket(RelaySocket& ws,
                                                                 boost::beast::flat_buffer& buffer);

/// Whether the message last read was text.
bool got_text(const RelaySocket& ws);

/// Writes `bytes` as one binary message; its error, if any.
boost::asio::awaitable<boost::system::error_code> write_websocket(RelaySocket& ws, ByteSpan bytes);

/// Seals `message` and adds its frames, each one binary WebSocket message, to what the socket
/// sends next; nothing goes out before `send_queued`. Messages queued one after the other go out
/// together, in one write.
Result<void, NoiseError> queue_sealed(RelaySocket& ws, SecureChannel& channel, ByteSpan message);

/// Sends what was queued and waits while more than 1 MiB of it hasn't reached the socket, so a
/// peer that reads slowly holds back its writer; the first write error, if any
/// (`operation_aborted` when cancelled).
boost::asio::awaitable<boost::system::error_code> send_queued(RelaySocket& ws);

/// Bytes queued for the peer that the socket hasn't taken yet.
std::size_t unsent_bytes(RelaySocket& ws);

/// Closes the connection at once with a reset, without a closing handshake, and fails every
/// write under way: for a peer that isn't taking what it is sent, to which a close frame can't
/// get through either, and whose unread bytes mustn't keep the connection in the system.
void drop_connection(RelaySocket& ws);

/// Sends a ping; its error, if any. Like every write, it waits for the socket to take it, at
/// most the write stall limit, and a cancelled one ends at once.
boost::asio::awaitable<boost::system::error_code> ping_websocket(RelaySocket& ws);

/// A read of the next WebSocket message started before anyone takes its result: the waiting step
/// of a joiner starts it (anything the joiner sends then, a Ping or Close included, means it
/// left, even bytes Beast already read together with its Join), and the session of a joiner let
/// in takes the message as its first. Everything runs on the connection's strand.
struct ReadAhead {
  boost::beast::flat_buffer buffer;
  boost::system::error_code error;
  bool finished = false;  ///< the read has ended: `buffer` holds the message, or `error` is set
  bool control = false;   ///< a Ping or Close came while control frames were watched
  /// Moves on when the read ends or a control frame is seen.
  Signal changed;
};

/// Starts reading the next message into a new `ReadAhead`. The read keeps no reference to the
/// caller: when the WebSocket goes first, it ends with an error. With `watch_control_frames`
/// every Ping and Close is marked and signalled on it until `stop_watching_control_frames`.
std::shared_ptr<ReadAhead> start_read_ahead(RelaySocket& ws, bool watch_control_frames);
void stop_watching_control_frames(RelaySocket& ws);

/// Waits until the read has ended.
boost::asio::awaitable<void> read_ahead_finished(ReadAhead& read);

/// Seals an encoded message and sends each frame as one binary WebSocket message; gives the
/// first failure's text. Every frame is tried even after one failed send.
boost::asio::awaitable<Result<void, std::string>> send_sealed(RelaySocket& ws,
                                                              SecureChannel& channel,
                                                              ByteSpan message);

/// Sends a close frame without a status code and waits for the answer, at most 5 s; a failure
/// is ignored.
boost::asio::awaitable<void> close_websocket(RelaySocket& ws);

/// Sends a close frame with the status "try again later" (1013) and `try_later` as its reason
/// (at most 123 bytes), which a joiner shows; a failure is ignored.
boost::asio::awaitable<void> close_websocket(RelaySocket& ws, std::string_view try_later);

/// Sends `Denied` with the reason, then closes the WebSocket; gives the reason back.
boost::asio::awaitable<std::string> send_denied(RelaySocket& ws, SecureChannel& channel,
                                                std::string reason);

/// "ip:port", or "[ipv6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace velmora
