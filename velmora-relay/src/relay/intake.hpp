#pragma once
// The relay's front door: the accept loop, the probes answered from a connection's first bytes,
// the WebSocket upgrade, and the connection's road through sign-in, admission and its session.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "relay/relay.hpp"
#include "relay/websocket.hpp"

namespace velmora {

/// How many connections run on each connection executor, for placing new ones.
struct ConnectionPlaces;

/// Accepts connections from `listener` and gives each a place in the relay's intake and a task
/// of its own on the connection executor with the fewest connections (`places`, shared by every
/// loop over the same listening socket), or on a strand. A failed accept (out of file handles,
/// say) is logged and retried after a short pause; the loop ends, with the error's text, only
/// when the listener has been closed.
boost::asio::awaitable<std::string> relay_accept_loop(
    std::shared_ptr<Relay> relay, std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
    std::shared_ptr<ConnectionPlaces> places);

/// Drives one connection from its first bytes to its departure; gives the end reason, or none
/// for a normal end (a probe answered, a session that ran). `ticket` is its place in the
/// relay's intake (`Relay::take_intake_place`), freed once it is admitted or its join request
/// is queued; until then the intake may drop it to make room.
boost::asio::awaitable<std::optional<std::string>> handle_connection(
    std::shared_ptr<Relay> relay, std::shared_ptr<RelaySocket> socket, std::uint64_t ticket,
    boost::asio::ip::tcp::endpoint peer_address);

/// Reads (and drops) the probe's request for at most the probe time limit, then writes one
/// plain-text HTTP/1.1 reply with `body` and shuts the sending side; gives the write's error.
boost::asio::awaitable<Result<void, std::string>> write_health_reply(
    boost::asio::ip::tcp::socket& socket, std::string_view body,
    std::chrono::steady_clock::duration read_limit);

/// The exact reply of a probe.
std::string health_reply_text(std::string_view body);

/// A running relay listener; `stop` closes it, connections already running go on.
struct RelayServer {
  /// One listening socket, accepted from on each connection executor (on the relay's executor
  /// when there are none).
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners;
  boost::asio::ip::tcp::endpoint endpoint;  ///< where it listens, with the port it got

  /// Closes the listener and lets go of it (the accept loops end), so that a stopped server may
  /// outlive the runtime its listeners belong to.
  void stop();
};

/// Binds a listener on address:port (port 0: one the system chooses) and starts an accept loop
/// on each connection executor (or one on the relay's executor); the loops' end is logged once
/// as "relay stopped: {}".
Result<RelayServer, std::string> start_relay(std::shared_ptr<Relay> relay,
                                             const std::string& address, std::uint16_t port);

}  // namespace velmora
