#pragma once
// The places where a session hands an admitted peer's messages out, by topic: files (list,
// download, upload, delete), shared documents and admin actions. Each consumes its own kinds and
// hands every other message back unchanged; the rest goes to the room (`dispatch_peer_message`).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "relay/admin.hpp"
#include "relay/session.hpp"

namespace velmora {

/// Consumes `ListFiles`, `GetFile`, `PutFile`, `DeleteFile` and, while the host shares its
/// folder, order marks (answered in the order of the folder's changes); gives any other message
/// back.
boost::asio::awaitable<std::optional<ClientMessage>> handle_file_message(PeerSession& session,
                                                                         ClientMessage message);

/// Consumes `DocOpen`, `DocUpdate` and `DocClose`; gives any other message back. An open or an
/// update runs on the blocking pool, in its path's lane, while the caller waits (documents.hpp).
boost::asio::awaitable<std::optional<ClientMessage>> handle_document_message(PeerSession& session,
                                                                             ClientMessage message);

/// Gives a comeback's session what its editor's last order mark counted on the old connection,
/// and the old session's number, so that a send made again before its next mark is checked as
/// the lost one would have been and its own landings stay its own; a first session's number
/// becomes its place's. Call before the session reads.
void take_file_order(PeerSession& session);

/// An upload piece or a deletion: a message that changes the shared folder.
bool is_file_change(const ClientMessage& message);

/// Handles a run of file changes (`is_file_change`) that arrived one after the other, as each
/// would be on its own and in the same order, with the disk work of all of them in one job on
/// the blocking pool. The messages' contents are taken.
boost::asio::awaitable<void> change_files(PeerSession& session, std::vector<ClientMessage>& run);

/// Sends the next queued download through the session's outbox (a run of small files together)
/// and takes it off the queue; false ends the download sender (the outbox closed or is
/// finishing). Call with a request queued.
boost::asio::awaitable<bool> serve_downloads(PeerSession& session);

}  // namespace velmora
