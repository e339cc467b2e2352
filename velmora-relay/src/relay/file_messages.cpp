// The session's file messages: listing, download requests, uploads and deletions. Uploads and
// deletions run on the blocking pool while the peer's reader waits for them; downloads are
// served by the session's download sender (downloads.cpp).

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <variant>

#include "files/project_file.hpp"
#include "relay/blocking_pool.hpp"
#include "relay/peer_hooks.hpp"
#include "relay/shared_folder.hpp"
#include "relay/uploads.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

void send_to_sender(PeerSession& session, ServerMessage message) {
  Envelopes envelopes;
  envelopes.push_back(ordered(std::move(message), Route::to(session.peer)));
  session.relay->route(std::move(envelopes));
}

// Sends a refusal unless this path was the last one refused, so a refused upload whose pieces
// keep coming costs one message.
void refuse_once(PeerSession& session, const std::string& path, std::string_view reason) {
  if (session.last_refused_path == path) return;
  send_to_sender(session, server::FileRefused{path, std::string(reason)});
  session.last_refused_path = path;
}

bool may_change_files(Relay& relay, std::uint16_t peer) {
  return relay.read([&](const Room& room) { return can_edit(peer_role(room, peer)); });
}

// Runs on the pool: the piece, and for a finished upload the log line and the announcement,
// so that the others hear of every file that was replaced even if the sender has gone since.
FileOutcome put_file_job(std::weak_ptr<Relay> relay, std::shared_ptr<SharedFolder> folder,
                         std::uint16_t peer, client::PutFile piece) {
  auto outcome = receive_upload_chunk(*folder, peer, piece.path, piece.hash, piece.offset,
                                      piece.total, piece.data);
  if (outcome.kind != FileOutcome::Changed) return outcome;
  spdlog::info("peer {} saved {}", peer, piece.path);
  if (auto strong = relay.lock()) announce_file_changes(*strong, peer, {outcome.change});
  return outcome;
}

FileOutcome delete_file_job(std::weak_ptr<Relay> relay, std::shared_ptr<SharedFolder> folder,
                            std::uint16_t peer, const std::string& path) {
  auto outcome = delete_shared_file(*folder, path);
  if (outcome.kind != FileOutcome::Changed) return outcome;
  spdlog::info("peer {} deleted {}", peer, path);
  if (auto strong = relay.lock()) announce_file_changes(*strong, peer, {outcome.change});
  return outcome;
}

net::awaitable<void> put_file(PeerSession& session, client::PutFile& piece) {
  if (!may_change_files(*session.relay, session.peer)) {
    refuse_once(session, piece.path, viewers_cant_change_reason);
    co_return;
  }
  auto folder = current_share(*session.relay);
  if (!folder) co_return;
  const std::string path = piece.path;
  auto job = [relay = std::weak_ptr<Relay>(session.relay), folder, peer = session.peer,
              piece = std::move(piece)]() mutable {
    return put_file_job(relay, folder, peer, std::move(piece));
  };
  auto outcome = co_await run_blocking(std::move(job));
  if (outcome.kind == FileOutcome::Changed) session.last_refused_path.reset();
  if (outcome.kind != FileOutcome::Refused || session.last_refused_path == path) co_return;
  spdlog::warn("refused {} from peer {}: {}", path, session.peer, outcome.reason);
  refuse_once(session, path, outcome.reason);
}

net::awaitable<void> delete_file(PeerSession& session, const std::string& path) {
  if (!may_change_files(*session.relay, session.peer)) {
    refuse_once(session, path, viewers_cant_change_reason);
    co_return;
  }
  auto folder = current_share(*session.relay);
  if (!folder) co_return;
  auto job = [relay = std::weak_ptr<Relay>(session.relay), folder, peer = session.peer, path] {
    return delete_file_job(relay, folder, peer, path);
  };
  auto outcome = co_await run_blocking(std::move(job));
  if (outcome.kind == FileOutcome::Refused) {
    send_to_sender(session, server::FileRefused{path, outcome.reason});
  }
}

void list_files(PeerSession& session) {
  auto folder = current_share(*session.relay);
  if (!folder) {
    send_to_sender(session, server::FilesOff{std::string(not_sharing_reason)});
    return;
  }
  send_to_sender(session, server::FilesList{folder->session_id, shared_files_snapshot(*folder)});
}

}  // namespace

net::awaitable<std::optional<ClientMessage>> handle_file_message(PeerSession& session,
                                                                 ClientMessage message) {
  if (std::holds_alternative<client::ListFiles>(message)) {
    list_files(session);
  } else if (auto* get = std::get_if<client::GetFile>(&message)) {
    queue_download(session, std::move(get->path));
  } else if (auto* put = std::get_if<client::PutFile>(&message)) {
    co_await put_file(session, *put);
  } else if (auto* del = std::get_if<client::DeleteFile>(&message)) {
    co_await delete_file(session, del->path);
  } else {
    co_return message;
  }
  co_return std::nullopt;
}

}  // namespace velmora
