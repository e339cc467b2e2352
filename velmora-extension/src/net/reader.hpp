#pragma once
// The reader of a joined connection: every relay message becomes a change of the shared state,
// an event or a document delivery for poll(), or a file message for the file thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "client/connection.hpp"
#include "net/file_thread.hpp"
#include "net/shared_state.hpp"

namespace velmora {

/// How a reader ended.
struct ReaderEnd {
  enum Kind { Lost, Denied };
  Kind kind = Lost;
  std::string text;  ///< the error's display text, or the relay's reason
  bool operator==(const ReaderEnd&) const = default;
};

/// What routing did with one message.
struct Routed {
  enum Kind {
    Done,      ///< applied (or ignored)
    Denied,    ///< the relay denied the peer: `reason`
    ForFiles,  ///< a file message for the file thread; the message was moved out
    Full,      ///< no room for its event or delivery: nothing changed, try again later
  };
  Kind kind = Done;
  std::string reason;
  /// For `PeerUpdated` of the own id: whether the own role is now Viewer.
  std::optional<bool> own_viewer;
};

/// Applies one relay message to the locked state (the table of effects: roster, presence,
/// events, deliveries, ping). `now` is the system clock, for the ping time. On `Full` the
/// message is left as it was.
Routed route_message(SharedState& state, ServerMessage& message,
                     std::chrono::system_clock::time_point now);

/// Removes every queued live scene event of `path` from `from`, keeping the others in order.
void drop_queued_scene_live(SharedState& state, std::string_view path, std::uint16_t from);

/// Reads until the connection fails (`Lost` with the error's text) or the relay denies the peer
/// (`Denied`). File messages and role changes go to `files` (dropped without a file thread).
/// While poll() leaves no room for what arrived, or the file thread is behind, it stops
/// reading and waits for room, so memory stays bounded and nothing is dropped unseen.
boost::asio::awaitable<ReaderEnd> read_session_messages(ClientReceiver receiver, SessionScope scope,
                                                        FileSender files);

}  // namespace velmora
