#pragma once
// The session loop of one admitted peer: a writer draining its outbox, a reader handing its
// messages to the relay, and a download sender, run together until the first one ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "async/signal.hpp"
#include "crypto/secure_channel.hpp"
#include "relay/backlog.hpp"
#include "relay/outbox.hpp"
#include "relay/relay.hpp"
#include "relay/websocket.hpp"

namespace velmora {

/// A number for a new session, from 1, never the same twice in a run.
std::uint64_t next_session_number();

/// What one session holds. Everything runs on the connection's strand, so the channel, the
/// socket and the download queue need no lock of their own.
struct PeerSession {
  std::shared_ptr<Relay> relay;
  std::uint16_t peer = 0;
  std::shared_ptr<PeerOutbox> outbox;
  RelaySocket& ws;
  SecureChannel& channel;
  std::deque<std::string> download_requests{};     ///< paths asked for, served one at a time
  std::optional<std::string> last_refused_path{};  ///< upload state kept for the file code
  /// Moves on when a path was queued, for the download sender.
  Signal downloads_queued{};
  /// A read started before the session (while the joiner waited for approval): its message is
  /// the session's first.
  std::shared_ptr<ReadAhead> first_read;
  /// The peer's messages in the backlog's windows, which tell the fast senders from the others.
  SenderTally tally{};
  /// The maker of the changes it lands: a number of its own, or, in a comeback, the one of the
  /// person's first session in this place (take_file_order).
  std::uint64_t number = 0;
  /// The shared folder's landings that the peer's last order mark counted: the ones it had heard
  /// of when it sent what follows (none before its first mark; a comeback starts with the old
  /// connection's).
  std::optional<std::uint64_t> heard_landings{};
};

/// Runs the session until the writer, the reader or the download sender ends; the departure
/// follows. Nothing is reported to the peer except the writer's close frame. A `first_read`
/// still going is the reader's first message.
boost::asio::awaitable<void> run_peer_session(std::shared_ptr<Relay> relay, std::uint16_t peer,
                                              std::shared_ptr<PeerOutbox> outbox, RelaySocket& ws,
                                              SecureChannel& channel,
                                              std::shared_ptr<ReadAhead> first_read = nullptr);

/// Queues a download for the session's download sender.
void queue_download(PeerSession& session, std::string path);

}  // namespace velmora
