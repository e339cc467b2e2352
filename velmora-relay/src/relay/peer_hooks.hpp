#pragma once
// The places where a session hands an admitted peer's messages out, by topic: files (list,
// download, upload, delete) and admin actions. Each consumes its own kinds and hands every
// other message back unchanged; the rest goes to the room (`dispatch_peer_message`).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "proto/messages.hpp"
#include "relay/admin.hpp"
#include "relay/session.hpp"

namespace velmora {

/// Consumes `ListFiles`, `GetFile`, `PutFile` and `DeleteFile`; gives any other message back.
boost::asio::awaitable<std::optional<ClientMessage>> handle_file_message(PeerSession& session,
                                                                         ClientMessage message);

/// Sends the next queued download through the session's outbox (a run of small files together)
/// and takes it off the queue; false ends the download sender (the outbox closed or is
/// finishing). Call with a request queued.
boost::asio::awaitable<bool> serve_downloads(PeerSession& session);

}  // namespace velmora
