// Downloads piece by piece into temporary files, their check and move into place, and the
// host's changes and deletions.

#include <atomic>
#include <set>

#include "files/file_moves.hpp"
#include "files/path_rules.hpp"
#include "filesync/steps.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

// Numbers the temporary files of every synchronisation in this process: a connection that is
// ending may still drop its download (deleting its file by name) while the next connection of
// the same project has started its own.
std::atomic<std::uint64_t> download_numbers{0};

// A local change (`local`) that the host's newer copy replaces, now in the backup folder: the
// note of a reconnection's plan where it meant this very copy, else one of its own. A fresh first
// synchronisation tells of its backups all at once, as it ends.
void note_replaced_change(FileSync& sync, const std::string& path, const Hash32& local) {
  if (tell_plan_note(sync, path, local)) return;
  if (sync.state != FileSyncState::InStep && !sync.earlier) return;
  tell(sync, file_note(NoteKind::ChangeReplaced, path));
}

// A download that ended damaged or broken. One the host has moved on from ends without a word: the
// newer version the host announced is asked for already, or the file is gone. One the host still
// lists is asked for again at once, at most max_download_retries times for that content; then its
// local copy is held back and the retry of missed changes asks for it after a wait, which usually
// finds the host's newer version announced by then. Only a try after that wait that fails the same
// way is told: the host's copy keeps failing, and the person's copy stays as it is until it
// arrives.
std::vector<ClientMessage> retry_or_hold(FileSync& sync, const std::string& path,
                                         const Hash32& hash) {
  auto wanted = sync.wanted.find(path);
  if (wanted == sync.wanted.end() || wanted->second != hash) return {};
  auto host = sync.host_files.find(path);
  const bool listed = host != sync.host_files.end() && host->second.hash == hash;
  if (listed && ++sync.retry_counts[path] <= max_download_retries) {
    return {request_file(sync, path)};
  }
  if (listed && sync.missed.contains(path)) {
    note_failure(sync, file_note(NoteKind::KeptChanging, path));
  }
  give_up_download(sync, path, hash);
  return {};
}

// Creates the temporary file `name` in the download folder, which stays open from one download
// to the next; a folder that has gone meanwhile is made and opened again.
Result<WrittenFile, FileError> create_download_file(FileSync& sync, const std::string& name) {
  const auto folder_path = project_path(sync.root, download_folder_path);
  for (int attempt = 0;; ++attempt) {
    if (sync.download_folder.get() < 0) {
      auto chain = platform::open_folder_chain(
          sync.root, platform::split_rel_path(download_folder_path), true);
      if (!chain) return unexpected(chain.error());
      sync.download_folder = std::move(chain->folders.back());
    }
    // The name is new unless a crashed process of the same id left it behind: only then is
    // the existing file looked at and emptied.
    auto fd =
        platform::create_file_at(sync.download_folder.get(), name, platform::CreateMode::fresh);
    if (!fd && fd.error().os == std::errc::file_exists) {
      fd =
          platform::create_file_at(sync.download_folder.get(), name, platform::CreateMode::replace);
    }
    if (fd) return WrittenFile{std::move(*fd), folder_path / name};
    sync.download_folder = platform::UniqueFd();
    if (attempt > 0) return unexpected(fd.error());
  }
}

// Opens a fresh temporary file for the download of `path`; false (with a note and the download
// given up) when it can't be made.
bool start_incoming(FileSync& sync, const server::FileData& piece) {
  cancel_incoming(sync, piece.path);
  const std::string name = sync.temp_prefix + std::to_string(++download_numbers);
  auto temp = create_download_file(sync, name);
  if (!temp) {
    note_failure(sync, file_note(NoteKind::CouldntSave, piece.path, describe(temp.error())));
    give_up_download(sync, piece.path, piece.hash);
    return false;
  }
  IncomingFile incoming{ScopedWrittenFile(std::move(*temp)), piece.hash, piece.total, 0, {}};
  sync.incoming.emplace(piece.path, std::move(incoming));
  return true;
}

// A finished download that couldn't be moved into place: its local copy stays, held back, and
// the download is tried again. False, for place_download to give.
bool not_placed(FileSync& sync, const std::string& path, const FileError& error) {
  note_failure(sync, file_note(NoteKind::CouldntReplace, path, describe(error)));
  hold_for_retry(sync, path);
  return false;
}

// The name a local copy is moved aside to while a download takes its place, on file systems
// that can't swap two files in one step. Not a download's name: leftovers of other processes'
// downloads are deleted, and this may hold someone's work.
std::filesystem::path aside_of(const std::filesystem::path& temp) {
  return temp.parent_path() / ("kept-" + temp.filename().string());
}

// The local copy the look saw, as the guarded move compares it.
platform::EntryStatus seen_of(const ScanCacheEntry& local) {
  platform::EntryStatus seen;
  seen.kind = platform::EntryKind::regular;
  seen.size = local.size;
  seen.modified = local.modified;
  seen.file_id = local.file_id;
  seen.changed = local.changed;
  return seen;
}

// Whatever is at a download's destination besides a readable regular file: none when nothing
// is there (any more); otherwise the error that keeps the download from replacing it.
std::optional<FileError> obstacle_at(const platform::ParentFolders& at) {
  auto there = platform::open_regular_at(at.parent(), at.name);
  if (there) return std::nullopt;
  if (there.error().os == std::errc::no_such_file_or_directory) return std::nullopt;
  return there.error();
}

// The download is in place: the hash cache takes the facts of the file now at the path, read
// through the still-open download, unless something wrote to it since the move.
void record_placed(FileSync& sync, const std::string& path, IncomingFile& file,
                   const Result<platform::EntryStatus, FileError>& before) {
  auto after = platform::file_status(file.temp.get().fd.get());
  file.temp.get().fd = platform::UniqueFd();
  file.temp.release();
  if (before && after && after->size == before->size && after->modified == before->modified) {
    sync.hash_cache[path] = cache_entry_of(*after, file.hash);
  } else {
    sync.hash_cache.erase(path);
  }
  sync.known[path] = file.hash;
  sync.changed.push_back(path);
  if (sync.state == FileSyncState::InitialSync) ++sync.downloaded;
}

// Puts a finished, intact download in place unless the host has moved on or the editor has
// the file open. The destination's folders are opened once, for the look at the local copy and
// for the move. Only the local copy looked at (and backed up where needed) is replaced: one
// saved meanwhile, or one that can't be backed up, stays, held back.
// False when the download failed to land and is tried again.
bool place_download(FileSync& sync, const std::string& path, IncomingFile& file,
                    bool way_cleared = false) {
  auto host = sync.host_files.find(path);
  const bool open = is_open(sync, path);
  if (host == sync.host_files.end() || host->second.hash != file.hash || open) {
    if (open) {
      if (auto local = local_file_state(sync, path)) sync.known[path] = local->hash;
    }
    return true;
  }
  auto at = open_move_destination(sync.root, path);
  if (!at) {
    if (!way_cleared && clear_the_way(sync, path)) return place_download(sync, path, file, true);
    return not_placed(sync, path, at.error());
  }
  // One look at the destination: a new file (the usual case) needs no look at a local copy.
  auto there = platform::entry_status_at(at->parent(), at->name);
  const bool fresh = !there && there.error().os == std::errc::no_such_file_or_directory;
  std::optional<ScanCacheEntry> local;
  if (!fresh) {
    local = project_file_state_at(sync.hash_cache, at->parent(), at->name, path);
    if (!local) {
      if (auto obstacle = obstacle_at(*at)) {
        if (!way_cleared && clear_the_way(sync, path)) {
          return place_download(sync, path, file, true);
        }
        return not_placed(sync, path, *obstacle);
      }
    }
  }
  if (local && local->hash == file.hash) {
    sync.known[path] = file.hash;
    return true;
  }
  bool changed_here = false;
  std::optional<BackupPlace> backup;
  if (local) {
    auto agreed = sync.known.find(path);
    changed_here = agreed == sync.known.end() || agreed->second != local->hash;
    const bool first_plan = sync.state == FileSyncState::InitialSync && !sync.earlier;
    if (first_plan || changed_here) {
      backup = open_backup(sync, path);
      if (!backup) {
        hold_for_retry(sync, path, local->hash);
        return false;
      }
    }
  }
  const auto& temp = file.temp.get().path;
  auto before = platform::file_status(file.temp.get().fd.get());
  const auto seen = local ? std::optional(seen_of(*local)) : std::nullopt;
  auto placed = replace_if_unchanged(temp, *at, seen, aside_of(temp));
  if (!placed) return not_placed(sync, path, placed.error());
  // The copy looked at left the project: into the backup folder, or aside while it is agreed.
  const bool kept_safe = placed->kind == Placement::stranded || placed->moved_to.empty() ||
                         keep_taken_copy(sync, path, placed->moved_to, *local, backup, false);
  switch (placed->kind) {
    case Placement::placed:
      record_placed(sync, path, file, before);
      if (kept_safe && changed_here) note_replaced_change(sync, path, local->hash);
      return true;
    case Placement::kept:
      // Saved while the download was put in place, so made without the host's copy: sent up, it
      // would replace that copy on the host (which counts it as heard of here) and nobody would
      // be told. It stays, held back like a copy that couldn't be replaced; the host's copy is
      // asked for again, and its arrival backs the save up with a note.
      hold_for_retry(sync, path);
      return false;
    case Placement::stranded:
      file.temp.release();
      sync.hash_cache.erase(path);
      tell(sync, file_note(NoteKind::SavedAsArrivedAt, path, {}, placed->moved_to.string()));
      return true;
  }
  return true;
}

// Whether `path` is an agreed copy deleted here before the host's change of it (to `hash`)
// arrived (while it was on its way, or while the connection was down: a reconnection's first
// synchronisation sends the deletion of such a copy only once it ends): the deletion was made
// without that change, which comes back; told once it is in place.
bool deletion_undone_by(const FileSync& sync, const std::string& path, const Hash32& hash) {
  if (!local_changes_are_own(sync) || is_open(sync, path)) return false;
  auto agreed = sync.known.find(path);
  auto host = sync.host_files.find(path);
  if (agreed == sync.known.end() || agreed->second == hash || host == sync.host_files.end() ||
      host->second.hash != hash) {
    return false;
  }
  return project_path_presence(sync.root, path) == PathPresence::absent;
}

// A download whose last piece came: checked, then placed or asked for again.
std::vector<ClientMessage> finish_incoming(FileSync& sync, const std::string& path,
                                           IncomingFile file) {
  if (file.digest.finish() != file.hash) {
    return retry_or_hold(sync, path, file.hash);
  }
  sync.retry_counts.erase(path);
  const bool over_deletion = deletion_undone_by(sync, path, file.hash);
  if (place_download(sync, path, file)) {
    sync.held.erase(path);
    sync.missed.erase(path);
  }
  // Only a copy put in place undoes the deletion: one that failed to land, or found a save in its
  // place, is tried again.
  if (auto agreed = sync.known.find(path);
      over_deletion && agreed != sync.known.end() && agreed->second == file.hash) {
    note_deletion_undone(sync, path);
  }
  count_download_done(sync, path, file.hash);
  return {};
}

// A piece that doesn't continue its download: the download is dropped and asked for again.
// `hash` is a copy, as callers pass the dropped download's own.
std::vector<ClientMessage> drop_broken(FileSync& sync, const std::string& path, Hash32 hash) {
  cancel_incoming(sync, path);
  return retry_or_hold(sync, path, hash);
}

bool continues(const IncomingFile& file, const server::FileData& piece) {
  // received <= total always holds, so the subtraction can't wrap.
  return piece.offset == file.received && piece.hash == file.hash && piece.total == file.total &&
         piece.data.size() <= file.total - file.received;
}

// A free name in the download folder for a local copy moved aside while it is removed; the
// folder is made where missing.
Result<std::filesystem::path, FileError> removal_aside(FileSync& sync) {
  auto chain =
      platform::open_folder_chain(sync.root, platform::split_rel_path(download_folder_path), true);
  if (!chain) return unexpected(chain.error());
  return project_path(sync.root, download_folder_path) /
         ("kept-" + sync.temp_prefix + std::to_string(++download_numbers));
}

}  // namespace

bool remove_local_copy(FileSync& sync, const std::string& path, const ScanCacheEntry& local,
                       const std::optional<BackupPlace>& backup) {
  sync.hash_cache.erase(path);
  auto aside = removal_aside(sync);
  auto removed = aside ? delete_if_unchanged(sync.root, path, seen_of(local), *aside)
                       : Result<Removal, FileError>(unexpected(aside.error()));
  if (!removed) {
    note_failure(sync, file_note(NoteKind::CouldntRemove, path, describe(removed.error())));
    hold_for_retry(sync, path, local.hash);
    return false;
  }
  switch (removed->kind) {
    case Removal::removed:
      sync.changed.push_back(path);
      if (removed->moved_to.empty()) return true;
      if (!keep_taken_copy(sync, path, removed->moved_to, local, backup, true)) return false;
      if (backup) tell_plan_note(sync, path, local.hash);
      return true;
    case Removal::kept:
      // Saved while it was being removed, so made without the host's deletion: sent up, it would
      // make the file again on the host (which counts the deletion as heard of here) and nobody
      // would be told. It stays, held back like a copy that couldn't be removed; the removal is
      // tried again and backs the save up with a note. A save that lands once the copy is gone is
      // a new file, made after the deletion, and goes up.
      hold_for_retry(sync, path);
      return false;
    case Removal::stranded:
      tell(sync, file_note(NoteKind::SavedAsRemovedAt, path, {}, removed->moved_to.string()));
      return false;
  }
  return false;
}

std::vector<ClientMessage> handle_file_data(FileSync& sync, const server::FileData& piece) {
  const std::string& path = piece.path;
  auto wanted = sync.wanted.find(path);
  bool asked = wanted != sync.wanted.end() && wanted->second == piece.hash;
  if (piece.offset == 0 && take_answer(sync, path) && wanted != sync.wanted.end() && !asked) {
    // The answer to the latest request is what the host has now: a change that crossed the
    // request (another editor's upload landing after the host announced the one asked for).
    wanted->second = piece.hash;
    sync.host_files[path] = FileEntry{path, piece.total, piece.hash};
    asked = true;
  }
  if (!asked && !sync.incoming.contains(path)) return {};  // nobody asked for it
  sync.download_activity = std::chrono::steady_clock::now();
  if (piece.offset == 0) {
    if (piece.total > max_shared_file_bytes) return drop_broken(sync, path, piece.hash);
    if (!start_incoming(sync, piece)) return {};
  }
  auto entry = sync.incoming.find(path);
  if (entry == sync.incoming.end()) return {};  // the rest of a download already dropped
  IncomingFile& file = entry->second;
  if (!continues(file, piece)) return drop_broken(sync, path, file.hash);
  if (auto wrote = append_written_file(file.temp.get(), piece.data); !wrote) {
    note_failure(sync, file_note(NoteKind::CouldntSave, path, describe(wrote.error())));
    const Hash32 hash = file.hash;
    cancel_incoming(sync, path);
    give_up_download(sync, path, hash);
    return {};
  }
  file.digest.update(piece.data);
  file.received += piece.data.size();
  if (sync.state == FileSyncState::InitialSync) sync.bytes += piece.data.size();
  if (file.received < file.total) return {};
  IncomingFile finished = std::move(file);
  sync.incoming.erase(entry);
  auto messages = finish_incoming(sync, path, std::move(finished));
  check_initial_sync_done(sync);
  return messages;
}

void handle_file_gone(FileSync& sync, const server::FileGone& gone) {
  (void)take_answer(sync, gone.path);
  sync.download_activity = std::chrono::steady_clock::now();
  cancel_incoming(sync, gone.path);
  if (sync.wanted.erase(gone.path) > 0) {
    hold_local_copy(sync, gone.path);
    ++sync.done;
  }
  check_initial_sync_done(sync);
}

std::vector<ClientMessage> filesync_ask_again_stalled(FileSync& sync,
                                                      std::chrono::steady_clock::time_point now) {
  if (sync.state != FileSyncState::InitialSync && sync.state != FileSyncState::InStep) return {};
  if (sync.wanted.empty() || now - sync.download_activity < sync.stall_limit) return {};
  // Planned downloads not asked for yet are not late.
  const std::set<std::string> not_asked(sync.to_request.begin(), sync.to_request.end());
  std::vector<std::pair<std::string, Hash32>> stalled;
  for (const auto& [path, hash] : sync.wanted) {
    const bool under_way = sync.unanswered.contains(path) || sync.incoming.contains(path);
    if (under_way || !not_asked.contains(path)) stalled.emplace_back(path, hash);
  }
  std::vector<ClientMessage> out;
  for (const auto& [path, hash] : stalled) {
    // The host stopped a transfer short, or its answer was never taken: the earlier requests
    // are counted as answered, and a late answer is taken like the new one's. A transfer under
    // way stays: on a slow link it may still end, and the new one then finds nothing wanted.
    sync.unanswered.erase(path);
    auto host = sync.host_files.find(path);
    if (host == sync.host_files.end()) {
      handle_file_gone(sync, server::FileGone{path});
      continue;
    }
    if (++sync.retry_counts[path] <= max_download_retries) {
      sync.wanted[path] = host->second.hash;
      out.push_back(request_file(sync, path));
      continue;
    }
    // Held back and asked for again after a wait, as a damaged download is; told only when a try
    // after that wait stalls too.
    if (sync.missed.contains(path)) note_failure(sync, file_note(NoteKind::StoppedArriving, path));
    cancel_incoming(sync, path);
    give_up_download(sync, path, hash);
  }
  request_planned(sync, out);
  sync.download_activity = now;  // the new requests get a whole stall limit
  return out;
}

namespace {

// A download of `path` that the host's change made pointless: it no longer holds up the first
// synchronisation, and pieces of the old content are not taken.
void drop_wanted(FileSync& sync, const std::string& path) {
  cancel_incoming(sync, path);
  if (sync.wanted.erase(path) > 0) ++sync.done;
}

std::vector<ClientMessage> take_host_entry(FileSync& sync, const FileEntry& entry) {
  const std::string& path = entry.path;
  sync.host_files[path] = entry;
  const auto local = local_file_state(sync, path);
  const bool open = is_open(sync, path);
  if (local && local->hash == entry.hash) {
    sync.known[path] = entry.hash;
    drop_wanted(sync, path);
    check_initial_sync_done(sync);
    return {};
  }
  if (open) {
    if (local) sync.known[path] = local->hash;
    drop_wanted(sync, path);
    check_initial_sync_done(sync);
    return {};
  }
  auto wanted = sync.wanted.find(path);
  if (wanted != sync.wanted.end() && wanted->second == entry.hash) return {};  // already asked
  if (wanted == sync.wanted.end() && sync.state == FileSyncState::InitialSync) ++sync.total;
  sync.wanted[path] = entry.hash;
  return {request_file(sync, path)};
}

}  // namespace

void remove_deleted_copy(FileSync& sync, const std::string& path, const ScanCacheEntry& local) {
  auto agreed = sync.known.find(path);
  const bool changed_here = agreed == sync.known.end() || agreed->second != local.hash;
  std::optional<BackupPlace> backup;
  if (changed_here) {
    backup = open_backup(sync, path);
    if (!backup) {
      hold_for_retry(sync, path, local.hash);
      return;
    }
  }
  // A copy the plan meant to remove gets the plan's note as it goes to the backup folder.
  const bool planned = is_plan_copy(sync, path, local.hash);
  if (remove_local_copy(sync, path, local, backup) && changed_here && local_changes_are_own(sync) &&
      !planned) {
    tell(sync, file_note(NoteKind::ChangeDeleted, path));
  }
}

namespace {

// A change of `path` still queued here was made without the host's: it doesn't go. A deletion
// that the host's new content undoes is told; a queued upload is backed up and told when the
// host's change replaces it.
void drop_queued_change(FileSync& sync, const std::string& path, bool host_has_file) {
  auto queued = sync.queued.find(path);
  if (queued == sync.queued.end()) return;
  const bool deletion = !queued->second;
  unqueue(sync, path);
  if (deletion && host_has_file) note_deletion_undone(sync, path);
}

void take_host_deletion(FileSync& sync, const std::string& path) {
  sync.host_files.erase(path);
  const bool was_wanted = sync.wanted.erase(path) > 0;
  cancel_incoming(sync, path);
  const auto local = local_file_state(sync, path);
  if (local && is_open(sync, path)) {
    sync.known[path] = local->hash;
  } else {
    if (local) remove_deleted_copy(sync, path, *local);
    sync.known.erase(path);
  }
  // A download the host deleted is over: it no longer holds up the first synchronisation.
  if (was_wanted) ++sync.done;
  check_initial_sync_done(sync);
}

}  // namespace

std::vector<ClientMessage> handle_file_changed(FileSync& sync, const server::FileChanged& change) {
  const std::string& path = change.path;
  if (!is_shareable_path(path) || (change.entry && change.entry->path != path)) {
    note_refused_path(sync, path);
    return {};
  }
  switch (sync.state) {
    case FileSyncState::WaitingForList:
    case FileSyncState::WaitingForConfirm:
    case FileSyncState::Off:
      if (change.entry) {
        sync.host_files[path] = *change.entry;
      } else {
        sync.host_files.erase(path);
      }
      if (sync.state == FileSyncState::WaitingForConfirm) sync.changed_while_waiting[path] = change;
      return {};
    case FileSyncState::SameFolder:
      sync.changed.push_back(path);
      return {};
    case FileSyncState::InitialSync:
    case FileSyncState::InStep:
      break;
  }
  if (wait_for_outcome(sync, change)) return {};
  return take_host_change(sync, change);
}

std::vector<ClientMessage> take_host_change(FileSync& sync, const server::FileChanged& change) {
  const std::string& path = change.path;
  sync.held.erase(path);
  sync.missed.erase(path);        // a failed change of it is over: the new one comes instead
  sync.unsettled.erase(path);     // the host's content is known again
  sync.retry_counts.erase(path);  // failed transfers of an older content don't count against it
  release_refused(sync, path);
  drop_queued_change(sync, path, change.entry.has_value());
  if (change.entry) return take_host_entry(sync, *change.entry);
  take_host_deletion(sync, path);
  return {};
}

}  // namespace velmora
