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
#include "relay/admission.hpp"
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

// Runs on the pool: the piece, and for a finished upload the log line. The folder announces the
// change as it lands, so that the others hear of every file that was replaced even if the sender
// has gone since.
FileOutcome put_file_job(SharedFolder& folder, const ChangeSender& sender, client::PutFile piece) {
  auto outcome = receive_upload_chunk(folder, sender.peer, piece.path, piece.hash, piece.offset,
                                      piece.total, piece.data, sender);
  if (outcome.kind == FileOutcome::Changed)
    spdlog::info("peer {} saved {}", sender.peer, piece.path);
  return outcome;
}

FileOutcome delete_file_job(SharedFolder& folder, const ChangeSender& sender,
                            const std::string& path) {
  auto outcome = delete_shared_file(folder, path, sender);
  if (outcome.kind == FileOutcome::Changed) spdlog::info("peer {} deleted {}", sender.peer, path);
  return outcome;
}

// One upload piece or deletion of a run that goes to the pool together.
struct FileChangeJob {
  enum Kind { ViewerRefused, NotSharing, Put, Delete } kind = NotSharing;
  std::string path;
  bool starts = false;    ///< Put only: the piece starts an upload (offset 0)
  client::PutFile piece;  ///< Put only; its data is handed to the folder by the job
  FileOutcome outcome;
};

// What the session tells the sender about one change, in the order the changes arrived.
void answer_file_change(PeerSession& session, const FileChangeJob& job) {
  switch (job.kind) {
    case FileChangeJob::ViewerRefused:
      refuse_once(session, job.path, viewers_cant_change_reason);
      return;
    case FileChangeJob::NotSharing:
      return;
    case FileChangeJob::Put:
      // A new upload's refusal is told even when the last one of the path was: only the pieces
      // of one upload share a refusal.
      if (job.outcome.kind == FileOutcome::Changed ||
          (job.starts && session.last_refused_path == job.path)) {
        session.last_refused_path.reset();
      }
      if (job.outcome.kind != FileOutcome::Refused || session.last_refused_path == job.path) return;
      spdlog::warn("refused {} from peer {}: {}", job.path, session.peer, job.outcome.reason);
      refuse_once(session, job.path, job.outcome.reason);
      return;
    case FileChangeJob::Delete:
      if (job.outcome.kind == FileOutcome::Refused) {
        send_to_sender(session, server::FileRefused{job.path, job.outcome.reason});
      }
      return;
  }
}

// Keeps what the peer's last order mark counted in its place, which carries it to a comeback.
void remember_heard(PeerSession& session) {
  session.relay->apply([&](Room& room) {
    if (ResumeEntry* place = live_resume_entry(room, session.peer))
      place->heard.landings = session.heard_landings;
    return Envelopes{};
  });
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
  if (const auto* ping = std::get_if<client::Ping>(&message); ping && is_order_mark(ping->t)) {
    // Without a shared folder the room answers it like any ping.
    auto folder = current_share(*session.relay);
    if (!folder) co_return message;
    session.heard_landings = answer_order_mark(*folder, *session.relay, session.peer, ping->t);
    remember_heard(session);
  } else if (std::holds_alternative<client::ListFiles>(message)) {
    list_files(session);
  } else if (auto* get = std::get_if<client::GetFile>(&message)) {
    queue_download(session, std::move(get->path));
  } else if (is_file_change(message)) {
    std::vector<ClientMessage> run;
    run.push_back(std::move(message));
    co_await change_files(session, run);
  } else {
    co_return message;
  }
  co_return std::nullopt;
}

void take_file_order(PeerSession& session) {
  session.relay->apply([&](Room& room) {
    if (ResumeEntry* place = live_resume_entry(room, session.peer)) {
      if (place->heard.maker == 0) place->heard.maker = session.number;
      session.number = place->heard.maker;
      session.heard_landings = place->heard.landings;
    }
    return Envelopes{};
  });
}

bool is_file_change(const ClientMessage& message) {
  return std::holds_alternative<client::PutFile>(message) ||
         std::holds_alternative<client::DeleteFile>(message);
}

net::awaitable<void> change_files(PeerSession& session, std::vector<ClientMessage>& run) {
  // The role and the share are looked at first, the disk work of the whole run is one job on
  // the pool (each change in turn), and the answers follow in the order the changes came.
  std::vector<FileChangeJob> jobs(run.size());
  auto folder = current_share(*session.relay);
  const bool may_change = may_change_files(*session.relay, session.peer);
  bool disk_work = false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    FileChangeJob& job = jobs[i];
    if (auto* put = std::get_if<client::PutFile>(&run[i])) {
      job.path = put->path;
      job.starts = put->offset == 0;
      if (may_change && folder) job.piece = std::move(*put);
      job.kind = FileChangeJob::Put;
    } else {
      job.path = std::get<client::DeleteFile>(run[i]).path;
      job.kind = FileChangeJob::Delete;
    }
    if (!may_change) {
      job.kind = FileChangeJob::ViewerRefused;
    } else if (!folder) {
      job.kind = FileChangeJob::NotSharing;
    } else {
      disk_work = true;
    }
  }
  if (disk_work) {
    const ChangeSender sender{session.peer, session.number, session.heard_landings};
    auto work = [folder, sender, jobs = std::move(jobs)]() mutable {
      for (auto& job : jobs) {
        if (job.kind == FileChangeJob::Put) {
          job.outcome = put_file_job(*folder, sender, std::move(job.piece));
        } else if (job.kind == FileChangeJob::Delete) {
          job.outcome = delete_file_job(*folder, sender, job.path);
        }
      }
      return std::move(jobs);
    };
    jobs = co_await run_blocking(std::move(work));
  }
  for (const auto& job : jobs) answer_file_change(session, job);
}

}  // namespace velmora
