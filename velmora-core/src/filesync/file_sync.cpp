// File synchronisation: its state, events, bookkeeping of downloads and the message dispatch.

#include "filesync/file_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "files/backup.hpp"
#include "files/path_rules.hpp"
#include "filesync/steps.hpp"
#include "platform/process_id.hpp"

namespace velmora {
namespace {

// Contents kept per path for changes whose arrival wasn't seen: only the last few sends of a
// path can still be on their way when a connection drops.
constexpr std::size_t max_unsettled_contents = 8;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

void queue_note(FileSync& sync, std::string message) {
  sync.events.emplace_back(std::in_place_type<sync_event::Note>, std::move(message));
}

void tell(FileSync& sync, const FileNote& note) {
  queue_note(sync, note_text(note));
}

void note_refused_path(FileSync& sync, std::string_view path) {
  tell(sync, file_note(NoteKind::NotShared, std::string(path)));
}

void note_deletion_undone(FileSync& sync, std::string_view path) {
  tell(sync, file_note(NoteKind::DeletionUndone, std::string(path)));
}

bool is_open(const FileSync& sync, std::string_view path) {
  return is_path_open(sync.open_paths, path);
}

bool local_changes_are_own(const FileSync& sync) {
  return sync.state == FileSyncState::InStep ||
         (sync.earlier && sync.state == FileSyncState::InitialSync);
}

void hold_local_copy(FileSync& sync, const std::string& path) {
  if (auto local = local_file_state(sync, path)) sync.held[path] = local->hash;
}

void give_up_download(FileSync& sync, const std::string& path, const Hash32& hash) {
  auto wanted = sync.wanted.find(path);
  if (wanted == sync.wanted.end() || wanted->second != hash) return;
  hold_for_retry(sync, path);
  count_download_done(sync, path, hash);
  check_initial_sync_done(sync);
}

namespace {

// Adds the content agreed for `path` before a send (none: no file) to those the host may hold.
void add_unsettled(const std::map<std::string, Hash32>& known,
                   std::map<std::string, UnsettledContents>& unsettled, const std::string& path) {
  auto agreed = known.find(path);
  const std::optional<Hash32> before =
      agreed == known.end() ? std::nullopt : std::optional<Hash32>(agreed->second);
  UnsettledContents& contents = unsettled[path];
  if (std::find(contents.begin(), contents.end(), before) != contents.end()) return;
  if (contents.size() >= max_unsettled_contents) contents.erase(contents.begin());
  contents.push_back(before);
}

// The changes still queued when the memory is taken never reached the host (nor did an upload
// whose last piece wasn't handed out): they stay changes made here, which the next connection
// sends behind its resume mark (the host refuses one of a path changed since, even changed back).
// A queued deletion took the path out of the agreement; it goes back in, as the host's content
// when it was queued, unless a send of the path still awaits its outcome (then it stays unsettled).
void keep_queued_as_local(const FileSync& sync, std::map<std::string, Hash32>& known,
                          std::map<std::string, UnsettledContents>& unsettled) {
  for (const auto& change : sync.outgoing) {
    if (!change.deletion || !change.host_before || sync.in_flight.contains(change.path)) continue;
    known[change.path] = change.host_before->hash;
    unsettled.erase(change.path);
  }
}

// Whether a change made while away (relative to the count the earlier connection heard) hasn't
// gone yet: the next connection must still send it behind a resume mark naming that count.
bool away_changes_wait(const FileSync& sync) {
  if (!sync.marks.made_while_away.empty()) return true;
  if (sync.uploading && sync.uploading->change.made_while_away) return true;
  for (const auto& change : sync.outgoing) {
    if (change.made_while_away) return true;
  }
  for (const auto& [path, send] : sync.in_flight) {
    if (send.after_resume) return true;
  }
  return false;
}

// What this connection heard of the host's changes, for the next one: the count its latest mark
// was answered with, or, before any (or while a change made while away still waits to go behind
// a resume mark), what the earlier connection to the same sharing had heard.
std::optional<HeardLandings> heard_landings(const FileSync& sync) {
  if (sync.session && sync.marks.landings && !away_changes_wait(sync)) {
    return HeardLandings{*sync.session, *sync.marks.landings};
  }
  if (sync.earlier && sync.earlier->heard &&
      (!sync.session || sync.earlier->heard->session == *sync.session)) {
    return sync.earlier->heard;
  }
  return std::nullopt;
}

// The paths whose host version arrived here after the count `heard` names.
std::set<std::string> heard_after(const FileSync& sync, const std::optional<HeardLandings>& heard) {
  std::set<std::string> paths;
  const bool own_count = heard && sync.marks.landings && sync.session &&
                         *heard == HeardLandings{*sync.session, *sync.marks.landings};
  for (const auto& [path, at] : sync.marks.heard_at) {
    if (!own_count || at >= sync.marks.counted) paths.insert(path);
  }
  if (!own_count && sync.earlier && heard == sync.earlier->heard) {
    paths.insert(sync.earlier->heard_after.begin(), sync.earlier->heard_after.end());
  }
  return paths;
}

}  // namespace

void note_unsettled(FileSync& sync, const std::string& path) {
  add_unsettled(sync.known, sync.unsettled, path);
}

ClientMessage request_file(FileSync& sync, const std::string& path) {
  ++sync.unanswered[path];
  sync.download_activity = std::chrono::steady_clock::now();
  return client::GetFile{path};
}

void request_planned(FileSync& sync, std::vector<ClientMessage>& out) {
  if (sync.state != FileSyncState::InitialSync && sync.state != FileSyncState::InStep) return;
  // A path in both counts twice: a request that crossed a change.
  while (!sync.to_request.empty() &&
         sync.unanswered.size() + sync.incoming.size() < max_requests_in_flight) {
    std::string path = std::move(sync.to_request.front());
    sync.to_request.pop_front();
    // Asked for meanwhile (a host change), already under way, or no longer wanted.
    if (!sync.wanted.contains(path) || sync.unanswered.contains(path) ||
        sync.incoming.contains(path)) {
      continue;
    }
    out.push_back(request_file(sync, path));
  }
}

bool take_answer(FileSync& sync, const std::string& path) {
  auto count = sync.unanswered.find(path);
  if (count == sync.unanswered.end()) return false;
  if (--count->second > 0) return false;
  sync.unanswered.erase(count);
  return true;
}

FileSync filesync_resume(std::filesystem::path root, std::shared_ptr<OpenPaths> open_paths,
                         FileSyncMemory memory) {
  FileSync sync = filesync_new(std::move(root), std::move(open_paths));
  sync.known = memory.known;
  sync.held = memory.held;
  sync.unsettled = memory.unsettled;
  sync.hash_cache = memory.hash_cache;
  sync.earlier = std::move(memory);
  return sync;
}

FileSyncMemory filesync_agreement(const FileSync& sync) {
  auto heard = heard_landings(sync);
  FileSyncMemory memory{sync.known, sync.held, sync.unsettled, {}, heard, heard_after(sync, heard)};
  keep_queued_as_local(sync, memory.known, memory.unsettled);
  return memory;
}

std::optional<FileSyncMemory> filesync_memory(FileSync& sync) {
  switch (sync.state) {
    case FileSyncState::InitialSync:
    case FileSyncState::InStep: {
      keep_queued_as_local(sync, sync.known, sync.unsettled);
      auto heard = heard_landings(sync);
      auto after = heard_after(sync, heard);
      return FileSyncMemory{std::move(sync.known),     std::move(sync.held),
                            std::move(sync.unsettled), std::move(sync.hash_cache),
                            std::move(heard),          std::move(after)};
    }
    case FileSyncState::SameFolder:
      return std::nullopt;
    case FileSyncState::WaitingForList:
    case FileSyncState::WaitingForConfirm:
    case FileSyncState::Off:
      break;
  }
  // No plan ran: the earlier agreement still stands, with the newer hashes.
  if (!sync.earlier) return std::nullopt;
  FileSyncMemory memory = std::move(*sync.earlier);
  memory.hash_cache = std::move(sync.hash_cache);
  return memory;
}

FileSync filesync_new(std::filesystem::path root, std::shared_ptr<OpenPaths> open_paths) {
  FileSync sync;
  sync.root = std::move(root);
  sync.open_paths = std::move(open_paths);
  sync.temp_prefix = fmt::format("dl-{}-", platform::current_process_id());
  // Downloads of this process belong to a synchronisation still running; they go with it.
  remove_written_files(sync.root, download_folder_path, "dl-", sync.temp_prefix);
  return sync;
}

std::vector<ClientMessage> filesync_handle_message(FileSync& sync, const ServerMessage& message) {
  auto out = std::visit(
      Overloaded{
          [&](const server::FilesList& list) { return handle_files_list(sync, list); },
          [&](const server::FilesOff& off) {
            handle_files_off(sync, off);
            return std::vector<ClientMessage>();
          },
          [&](const server::FileData& piece) { return handle_file_data(sync, piece); },
          [&](const server::FileGone& gone) {
            handle_file_gone(sync, gone);
            return std::vector<ClientMessage>();
          },
          [&](const server::FileChanged& change) { return handle_file_changed(sync, change); },
          [&](const server::FileRefused& refused) { return take_refusal_in_flight(sync, refused); },
          [&](const server::Pong& pong) { return take_mark(sync, pong); },
          [](const auto&) { return std::vector<ClientMessage>(); },
      },
      message);
  request_planned(sync, out);
  return out;
}

void filesync_set_viewer(FileSync& sync, bool viewer) {
  const bool was_viewer = std::exchange(sync.viewer, viewer);
  if (viewer) {
    // A queued deletion took its path out of the agreement: it goes back in, so that the rescan
    // finds the file gone and deletes it once changes are allowed again.
    for (const auto& change : sync.outgoing) {
      if (!change.deletion || !change.host_before || sync.in_flight.contains(change.path)) continue;
      sync.known[change.path] = change.host_before->hash;
      sync.host_files[change.path] = *change.host_before;
      sync.unsettled.erase(change.path);
    }
    drop_outgoing(sync);
  } else if (was_viewer) {
    for (const auto& path : sync.refused_for_role) sync.refused.erase(path);
    sync.refused_for_role.clear();
  }
}

std::vector<FileSyncEvent> take_file_events(FileSync& sync) {
  if (!sync.changed.empty()) {
    sync.events.emplace_back(std::in_place_type<sync_event::Changed>, std::move(sync.changed));
    sync.changed.clear();
  }
  std::vector<FileSyncEvent> events = std::move(sync.events);
  sync.events.clear();
  return events;
}

ScanResult scan_project_files(FileSync& sync) {
  std::vector<LeftOutFile> left_out;
  ScanResult scan = scan_project(sync.hash_cache, sync.root, &left_out);
  std::set<std::string> now;
  for (auto& file : left_out) {
    if (!sync.told_left_out.contains(file.path)) {
      const std::string_view why =
          file.fault ? describe(*file.fault) : std::string_view("it is larger than 512 MiB");
      tell(sync, file_note(NoteKind::CantBeShared, file.path, std::string(why)));
    }
    now.insert(std::move(file.path));
  }
  // A file that comes back after it was renamed or deleted is named again.
  sync.told_left_out = std::move(now);
  return scan;
}

std::optional<ScanCacheEntry> local_file_state(FileSync& sync, std::string_view path) {
  return project_file_state(sync.hash_cache, sync.root, path);
}

Result<void, FileError> copy_to_backup(FileSync& sync, const std::string& path) {
  if (!sync.stamp) sync.stamp = backup_stamp();
  auto copied = backup_file(sync.root, *sync.stamp, path);
  if (!copied) return unexpected(copied.error());
  sync.backup_dir = *copied;
  return {};
}

void cancel_incoming(FileSync& sync, const std::string& path) {
  // Dropping the entry closes its file and deletes it.
  sync.incoming.erase(path);
}

void count_download_done(FileSync& sync, const std::string& path, const Hash32& hash) {
  auto wanted = sync.wanted.find(path);
  if (wanted == sync.wanted.end() || wanted->second != hash) return;
  sync.wanted.erase(wanted);
  ++sync.done;
  if (sync.state == FileSyncState::InitialSync) {
    sync.events.emplace_back(std::in_place_type<sync_event::Progress>, sync.done, sync.total,
                             sync.bytes);
  }
}

void check_initial_sync_done(FileSync& sync) {
  if (sync.state != FileSyncState::InitialSync || !sync.wanted.empty() || !sync.incoming.empty()) {
    return;
  }
  sync.state = FileSyncState::InStep;
  sync.plan_notes.clear();
  sync.events.emplace_back(std::in_place_type<sync_event::Synced>, sync.downloaded, sync.removed,
                           sync.backup_dir);
}

}  // namespace velmora
