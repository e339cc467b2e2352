// The rescan that sends local changes: uploads read piece by piece as they are handed out, and
// deletions of agreed files that are really gone.

#include <algorithm>
#include <map>
#include <utility>

#include "filesync/steps.hpp"

namespace velmora {
namespace {

// The upload of `path` waiting in the queue or under way, if any.
std::optional<Hash32> pending_upload(const FileSync& sync, const std::string& path) {
  if (sync.uploading && sync.uploading->change.path == path) return sync.uploading->change.hash;
  auto queued = sync.queued.find(path);
  if (queued == sync.queued.end()) return std::nullopt;
  return queued->second;
}

void enqueue(FileSync& sync, OutgoingChange change) {
  unqueue(sync, change.path);
  change.made_while_away = sync.marks.made_while_away.contains(change.path);
  sync.queued.emplace(change.path,
                      change.deletion ? std::nullopt : std::optional<Hash32>(change.hash));
  sync.outgoing.push_back(std::move(change));
}

// Whether `local` was last written `quiet` or longer before `now`: a program writing it has
// finished.
bool is_quiet(const FileSync& sync, const ScanCacheEntry& local, std::uint64_t now) {
  const std::uint64_t quiet_100ns = static_cast<std::uint64_t>(sync.quiet.count() / 100);
  const std::uint64_t age = now > local.modified ? now - local.modified : 0;
  return age >= quiet_100ns;
}

bool wants_upload(FileSync& sync, const std::string& path, const ScanCacheEntry& local,
                  std::uint64_t now) {
  auto agreed = sync.known.find(path);
  if (agreed != sync.known.end() && agreed->second == local.hash) return false;
  // A host change waits for the outcome of the send under way: this copy was made without it.
  auto flight = sync.in_flight.find(path);
  if (flight != sync.in_flight.end() && flight->second.meanwhile) return false;
  auto held = sync.held.find(path);
  if (held != sync.held.end() && held->second == local.hash) return false;
  auto refused = sync.refused.find(path);
  if (refused != sync.refused.end() && refused->second == local.hash) return false;
  if (pending_upload(sync, path) == local.hash) return false;
  return is_quiet(sync, local, now);
}

// A local change of a path whose host change failed to land: the local copy isn't the agreed
// one, so the change doesn't go up over the host's. The host's change is tried again at once;
// once it lands, the local change goes to the backup folder with a note, as any change here that
// a host change replaces. True when the change is kept back so.
bool awaits_missed_change(FileSync& sync, const std::string& path, const Hash32& local,
                          std::chrono::steady_clock::time_point now) {
  auto missed = sync.missed.find(path);
  if (missed == sync.missed.end()) return false;
  sync.held[path] = local;
  missed->second.due = now;
  // Should it fail again, that is told again: it now keeps this change from going up.
  missed->second.told.clear();
  return true;
}

// Agreed files that the scan no longer saw and that are really gone from the disk; a file that
// is only unreadable now, too big, or turned into a link is still there. One whose host change is
// on its way, or failed to land and is still to come, was deleted without it: it comes back, as
// the host's copy kept over the deletion, and the deletion doesn't go.
std::vector<std::string> vanished_files(FileSync& sync, const ScanResult& scan) {
  std::vector<std::string> vanished;
  for (const auto& [path, hash] : sync.known) {
    if (scan.contains(path) || sync.incoming.contains(path) || sync.wanted.contains(path) ||
        sync.missed.contains(path)) {
      continue;
    }
    if (project_path_presence(sync.root, path) == PathPresence::absent) vanished.push_back(path);
  }
  return vanished;
}

// The vanished files split by what the same scan saw: a file whose content appeared under a path
// that isn't agreed has moved there (or was renamed). Its deletion goes with the upload of the new
// path, in the same rescan; one whose new copy is still being written waits for the rescan that
// sends it. The others really vanished.
struct Vanished {
  std::vector<std::string> moved;  ///< to delete now, behind the uploads of their new paths
  std::vector<std::string> gone;
};

Vanished sort_vanished(const FileSync& sync, const ScanResult& scan,
                       const std::vector<std::string>& vanished,
                       const std::vector<OutgoingChange>& uploads) {
  std::map<Hash32, std::pair<std::size_t, std::size_t>> appeared;  // content: (all, sent now)
  for (const auto& [path, local] : scan) {
    if (!sync.known.contains(path)) ++appeared[local.hash].first;
  }
  for (const auto& upload : uploads) {
    if (!sync.known.contains(upload.path)) ++appeared[upload.hash].second;
  }
  Vanished sorted;
  for (const auto& path : vanished) {
    auto found = appeared.find(sync.known.at(path));
    if (found == appeared.end() || found->second.first == 0) {
      sorted.gone.push_back(path);
      continue;
    }
    auto& [all, sent_now] = found->second;
    --all;
    if (sent_now > 0) {
      --sent_now;
      sorted.moved.push_back(path);
    }
  }
  return sorted;
}

// Whether so many agreed files really vanished at once that they are not deleted for everyone;
// the note says so.
bool holds_back_deletions(FileSync& sync, const std::vector<std::string>& gone) {
  if (gone.size() < vanished_files_guard || 2 * gone.size() <= sync.known.size()) return false;
  tell(sync, FileNote{NoteKind::ManyVanished, {}, {}, {}, gone.size()});
  return true;
}

void queue_deletion(FileSync& sync, const std::string& path) {
  note_unsettled(sync, path);
  sync.known.erase(path);
  std::optional<FileEntry> host_before;
  if (auto host = sync.host_files.find(path); host != sync.host_files.end()) {
    host_before = std::move(host->second);
    sync.host_files.erase(host);
  }
  release_refused(sync, path);
  enqueue(sync, OutgoingChange{true, path, {}, 0, 0, std::move(host_before)});
}

// Whether deleting `path` makes room for one of `uploads` (in path order): a file that became a
// folder of the same name, or a folder that became a file.
bool makes_room(const std::string& path, const std::vector<OutgoingChange>& uploads) {
  auto before = [](const OutgoingChange& change, const std::string& p) { return change.path < p; };
  const std::string inside = path + '/';
  auto next = std::lower_bound(uploads.begin(), uploads.end(), inside, before);
  if (next != uploads.end() && next->path.starts_with(inside)) return true;
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    auto found = std::lower_bound(uploads.begin(), uploads.end(), folder, before);
    if (found != uploads.end() && found->path == folder) return true;
  }
  return false;
}

// Opens the file of an upload about to start. None when it can't be read or was written since
// the scan hashed it (the next rescan takes the new content). A file of one piece is checked
// against the scan's hash as it is read; a larger one is hashed while its pieces go out, and
// counts as agreed only when that hash is the one announced.
std::optional<ProjectFile> open_for_upload(FileSync& sync, const OutgoingChange& change) {
  auto file = open_project_file(sync.root, change.path);
  if (!file || file->size != change.size) return std::nullopt;
  if (change.size > max_upload_piece_bytes && file->modified != change.modified) {
    return std::nullopt;
  }
  return std::move(*file);
}

// Reads exactly `data.size()` bytes; false at an early end or a read error.
bool read_exactly(ProjectFile& file, std::span<std::uint8_t> data) {
  std::size_t got = 0;
  while (got < data.size()) {
    auto n = read_project_file(file, data.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// The last piece is out: the content counts as agreed when it was the content announced (it is
// told sent once the host is seen to take it).
void finish_upload(FileSync& sync, const OutgoingChange& change, bool intact) {
  if (!intact) return;  // the host refuses it; the next rescan sends the file again
  note_unsettled(sync, change.path);
  sync.known[change.path] = change.hash;
  sync.host_files[change.path] = FileEntry{change.path, change.size, change.hash};
}

// The upload under way stops before its last piece: the host never takes it, and the next rescan
// sends the file again.
void abandon_upload(FileSync& sync) {
  const std::string path = sync.uploading->change.path;
  sync.uploading.reset();
  give_up_send(sync, path);
}

// The next piece of the upload under way into `out`; false when the file changed or couldn't be
// read (the upload is dropped and the next rescan tries again).
bool next_piece(FileSync& sync, ClientMessage& out) {
  UploadInProgress& upload = *sync.uploading;
  const OutgoingChange& change = upload.change;
  const std::uint64_t want = std::min(max_upload_piece_bytes, change.size - upload.offset);
  auto* piece = std::get_if<client::PutFile>(&out);
  if (piece == nullptr) piece = &out.emplace<client::PutFile>();
  piece->data.resize(static_cast<std::size_t>(want));
  if (!read_exactly(upload.file, piece->data)) {
    abandon_upload(sync);
    return false;
  }
  const bool whole = change.size <= max_upload_piece_bytes;
  if (whole && hash_bytes(piece->data) != change.hash) {
    abandon_upload(sync);  // still changing
    return false;
  }
  if (upload.offset == 0) {
    auto host = sync.host_files.find(change.path);
    start_send(
        sync, change.path, change.hash,
        host == sync.host_files.end() ? std::nullopt : std::optional<FileEntry>(host->second));
  }
  if (!whole) upload.sent.update(piece->data);
  piece->path = change.path;
  piece->hash = change.hash;
  piece->offset = upload.offset;
  piece->total = change.size;
  upload.offset += want;
  if (upload.offset >= change.size) {
    const bool intact = whole || upload.sent.finish() == change.hash;
    if (auto flight = sync.in_flight.find(change.path); flight != sync.in_flight.end()) {
      flight->second.complete = true;
    }
    finish_upload(sync, change, intact);
    sync.uploading.reset();
  }
  return true;
}

// A held-back copy the person changed: changed without the host's content, which it holds back,
// so not an upload over that content but a change on both sides, taken as one. The host's copy
// is asked for again; its arrival backs this one up with a note, or holds it back again, with a
// note, when no backup can be made. False when the host holds nothing this copy would replace.
bool retake_host_copy(FileSync& sync, const std::string& path, const ScanCacheEntry& local,
                      std::vector<ClientMessage>& requests) {
  auto held = sync.held.find(path);
  auto host = sync.host_files.find(path);
  // The editor's copy of a path open in it stays, and its saves go up.
  if (held == sync.held.end() || host == sync.host_files.end() || is_open(sync, path)) {
    return false;
  }
  if (host->second.hash == local.hash) {  // changed to the host's content: agreed
    sync.held.erase(held);
    sync.known[path] = local.hash;
    return true;
  }
  // The hold stays as it was: the download's end holds this copy (or places the host's), and
  // until then the request keeps it from going up.
  sync.wanted[path] = host->second.hash;
  requests.push_back(request_file(sync, path));
  return true;
}

// Held-back copies the person deleted. A copy is held back because the host holds another
// content that couldn't replace it without losing it; the deletion removed this editor's own
// copy, not the host's, so it doesn't go up: the host's copy comes back, with a note. Where the
// host holds no file, or just the content both sides last agreed on (which a deletion may
// remove), the hold is simply dropped. Gives the requests.
std::vector<ClientMessage> release_deleted_holds(FileSync& sync, const ScanResult& scan) {
  std::vector<std::string> gone;
  for (const auto& [path, hash] : sync.held) {
    if (!scan.contains(path) && project_path_presence(sync.root, path) == PathPresence::absent) {
      gone.push_back(path);
    }
  }
  std::vector<ClientMessage> requests;
  for (const auto& path : gone) {
    sync.held.erase(path);
    auto host = sync.host_files.find(path);
    if (host == sync.host_files.end()) {
      // Nothing on the host to delete, as far as this editor heard. A file someone made there
      // meanwhile may still be on its way: its arrival is then told as crossing the deletion.
      sync.known.erase(path);
      note_local_deletion(sync, path);
      continue;
    }
    auto agreed = sync.known.find(path);
    if (agreed != sync.known.end() && agreed->second == host->second.hash) continue;
    if (agreed != sync.known.end()) sync.known.erase(agreed);
    tell(sync, file_note(NoteKind::HeldCopyDeleted, path));
    auto wanted = sync.wanted.find(path);
    if (wanted != sync.wanted.end() && wanted->second == host->second.hash) continue;
    sync.wanted[path] = host->second.hash;
    requests.push_back(request_file(sync, path));
  }
  return requests;
}

// The changes made while away that this rescan queued go now, before any mark; one that is
// still being written waits for a later rescan, and one that has nothing to send (the copy is
// the agreed one again, or held back) is done with.
void settle_made_while_away(FileSync& sync, const ScanResult& scan, std::uint64_t now) {
  std::erase_if(sync.marks.made_while_away, [&](const std::string& path) {
    if (sync.queued.contains(path)) return true;
    auto local = scan.find(path);
    if (local == scan.end()) return true;
    auto agreed = sync.known.find(path);
    if (agreed != sync.known.end() && agreed->second == local->second.hash) return true;
    return is_quiet(sync, local->second, now);
  });
}

}  // namespace

std::vector<ClientMessage> filesync_scan_and_send(FileSync& sync) {
  const auto steady_now = std::chrono::steady_clock::now();
  filesync_settle_set_aside(sync, steady_now);
  if (sync.state != FileSyncState::InStep) return {};
  if (sync.viewer) {
    sync.marks.made_while_away.clear();
    return {};
  }
  const std::uint64_t now = current_file_time();
  const ScanResult scan = scan_project_files(sync);
  std::vector<ClientMessage> requests = release_deleted_holds(sync, scan);
  std::vector<OutgoingChange> uploads;
  for (const auto& [path, local] : scan) {
    if (!wants_upload(sync, path, local, now)) continue;
    if (awaits_missed_change(sync, path, local.hash, steady_now)) continue;
    if (sync.wanted.contains(path) || sync.incoming.contains(path)) continue;  // a download
    if (retake_host_copy(sync, path, local, requests)) continue;
    sync.held.erase(path);
    sync.refused.erase(path);
    uploads.push_back(OutgoingChange{false, path, local.hash, local.size, local.modified, {}});
  }
  Vanished sorted = sort_vanished(sync, scan, vanished_files(sync, scan), uploads);
  std::vector<std::string> vanished = std::move(sorted.moved);
  if (!holds_back_deletions(sync, sorted.gone)) {
    vanished.insert(vanished.end(), sorted.gone.begin(), sorted.gone.end());
    std::sort(vanished.begin(), vanished.end());
  }
  // Uploads go before deletions, except the deletions that make room for one: the host takes a
  // folder's files only where no file of that name is in the way, and a file only where no folder
  // is.
  auto rest = std::stable_partition(vanished.begin(), vanished.end(), [&](const std::string& path) {
    return makes_room(path, uploads);
  });
  for (auto it = vanished.begin(); it != rest; ++it) queue_deletion(sync, *it);
  for (auto& upload : uploads) enqueue(sync, std::move(upload));
  for (auto it = rest; it != vanished.end(); ++it) queue_deletion(sync, *it);
  settle_made_while_away(sync, scan, now);
  return requests;
}

bool filesync_next_send(FileSync& sync, ClientMessage& out) {
  while (true) {
    if (!sync.requests_waiting.empty()) {
      out = std::move(sync.requests_waiting.front());
      sync.requests_waiting.erase(sync.requests_waiting.begin());
      return true;
    }
    if (sync.uploading) {
      if (next_piece(sync, out)) return true;
      continue;
    }
    if (sync.outgoing.empty() || !may_hand_out(sync, sync.outgoing.front())) {
      return next_mark(sync, out);
    }
    OutgoingChange change = std::move(sync.outgoing.front());
    sync.outgoing.pop_front();
    sync.queued.erase(change.path);
    if (change.deletion) {
      start_send(sync, change.path, std::nullopt, change.host_before);
      out = client::DeleteFile{change.path};
      return true;
    }
    auto file = open_for_upload(sync, change);
    if (!file) continue;
    sync.uploading = UploadInProgress{std::move(change), std::move(*file), 0, {}};
  }
}

void take_refusal(FileSync& sync, const std::string& path, const SendInFlight& send,
                  std::string_view reason) {
  if (reason == viewers_cant_change_reason) {
    sync.refused_for_role.insert(path);
  } else {
    sync.refused_for_role.erase(path);
  }
  if (!send.content) {
    // The deletion didn't happen on the host: the host's copy is agreed again, so the rescan
    // finds the file gone and deletes it again once that can land.
    if (sync.refused_for_role.contains(path) && send.host_before && !sync.known.contains(path)) {
      sync.known[path] = send.host_before->hash;
      sync.host_files[path] = *send.host_before;
    }
    return;
  }
  auto agreed = sync.known.find(path);
  if (agreed != sync.known.end() && agreed->second == *send.content) sync.known.erase(agreed);
  sync.refused[path] = *send.content;
}

void unqueue(FileSync& sync, const std::string& path) {
  if (sync.queued.erase(path) > 0) {
    std::erase_if(sync.outgoing, [&](const OutgoingChange& change) { return change.path == path; });
  }
  // The next upload of the path starts over at offset 0, which the host takes as a new upload.
  if (sync.uploading && sync.uploading->change.path == path) abandon_upload(sync);
}

void release_refused(FileSync& sync, std::string_view path) {
  auto on_the_way = [&](std::string_view refused) {
    auto under = [](std::string_view inner, std::string_view outer) {
      return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
    };
    return refused == path || under(refused, path) || under(path, refused);
  };
  std::erase_if(sync.refused, [&](const auto& item) { return on_the_way(item.first); });
}

void drop_outgoing(FileSync& sync) {
  sync.outgoing.clear();
  sync.queued.clear();
  if (sync.uploading) abandon_upload(sync);
}

}  // namespace velmora
