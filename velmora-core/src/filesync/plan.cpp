// The first synchronisation: the host's list, the test for the host's own folder, the plan and
// its confirmation.

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "crypto/secrets.hpp"
#include "files/file_moves.hpp"
#include "files/path_rules.hpp"
#include "files/session_place.hpp"
#include "filesync/decide.hpp"
#include "filesync/steps.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

// The marker holds 32 hex digits and the place one line; more than this is neither.
constexpr std::size_t max_marker_bytes = 1024;

// The text of the marker file `rel`, or "" when it is missing, unreadable, too long or not UTF-8.
std::string read_marker_file(const std::filesystem::path& root, std::string_view rel) {
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return {};
  auto file = platform::open_regular_at(at->parent(), at->name);
  if (!file || file->status.size > max_marker_bytes) return {};
  std::string text(max_marker_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto span = std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got);
    auto n = platform::read_some(file->fd.get(), span);
    if (!n) return {};
    if (*n == 0) break;
    got += *n;
  }
  if (got > max_marker_bytes) return {};
  text.resize(got);
  return is_valid_utf8(text) ? text : std::string();
}

// Whether the project folder is the one the host shares. The marker holds the tag of the
// host's list whether the folder is the host's or a copy of it, so the place beside it must name
// this very folder, on this computer, in this run of the system. An older host names no place:
// then only a connection to this computer can be to the folder's own host, and a copy that
// travelled to another computer syncs.
bool is_host_folder(const FileSync& sync, const Token16& tag) {
  if (trim_unicode_space(read_marker_file(sync.root, session_marker_file)) != to_hex(tag)) {
    return false;
  }
  auto place = parse_session_place(read_marker_file(sync.root, session_place_path));
  // A place left by another run (an older host has shared the folder since) says nothing; nor
  // does one that this editor can't check, not knowing the system's run here.
  auto here = current_session_place(sync.root, tag);
  if (!place || place->session != tag || !here) return sync.host_on_this_computer;
  return place == here;
}

// The host's entries that the project may share, each path once, in the host's order (a later
// entry of a path replaces an earlier one); the others are noted and left out.
std::vector<FileEntry> shareable_entries(FileSync& sync, const std::vector<FileEntry>& files) {
  std::vector<std::string> refused;
  sync.host_files.clear();
  for (const auto& entry : files) {
    if (is_shareable_path(entry.path)) {
      sync.host_files[entry.path] = entry;
    } else {
      refused.push_back(entry.path);
    }
  }
  if (refused.size() == 1) note_refused_path(sync, refused.front());
  if (refused.size() > 1) {
    tell(sync, FileNote{NoteKind::PathsNotShared, refused.front(), {}, {}, refused.size()});
  }
  std::vector<FileEntry> entries;
  std::set<std::string_view> listed;
  for (const auto& entry : files) {
    auto host = sync.host_files.find(entry.path);
    if (host == sync.host_files.end() || !listed.insert(host->first).second) continue;
    entries.push_back(host->second);
  }
  return entries;
}

// Whether the local copy of `path` is still the content of the earlier connection's agreement,
// with no send of it unsettled: the host's deletion of such a copy takes nothing of this editor's.
bool unchanged_since_earlier(FileSync& sync, const std::string& path) {
  if (!sync.earlier || sync.earlier->unsettled.contains(path)) return false;
  auto agreed = sync.earlier->known.find(path);
  if (agreed == sync.earlier->known.end()) return false;
  auto local = local_file_state(sync, path);
  return local && local->hash == agreed->second;
}

// Removes one local file of the plan into the backup folder; where none can be made, the file
// stays, held back, unless it holds nothing but what both sides agreed on before (the host keeps
// a backup of what it deletes): such a copy goes anyway, set aside like any agreed copy, or it
// would be held back with no work of this editor's in it. Only the copy looked at goes: one saved
// meanwhile stays.
void remove_planned(FileSync& sync, const std::string& path) {
  if (is_open(sync, path)) return;
  const auto local = local_file_state(sync, path);
  // A copy that appeared after the look stays, as a new local file.
  if (!local) return;
  std::optional<BackupPlace> backup;
  if (unchanged_since_earlier(sync, path)) {
    if (auto place = backup_place(sync, path)) backup = std::move(*place);
  } else {
    backup = open_backup(sync, path);
    if (!backup) {
      hold_for_retry(sync, path, local->hash);
      return;
    }
  }
  if (remove_local_copy(sync, path, *local, backup)) ++sync.removed;
}

// The host's current entry for a planned download (it may have changed while the plan waited
// for confirmation); none when the host deleted it or the local copy now matches it.
std::optional<FileEntry> current_download(FileSync& sync, const std::string& path) {
  auto host = sync.host_files.find(path);
  if (host == sync.host_files.end()) return std::nullopt;
  if (auto local = local_file_state(sync, path); local && local->hash == host->second.hash) {
    sync.known[path] = local->hash;
    return std::nullopt;
  }
  return host->second;
}

std::vector<ClientMessage> apply_plan(FileSync& sync, SyncPlan plan) {
  sync.state = FileSyncState::InitialSync;
  std::vector<std::string> fetch;
  for (const auto& entry : plan.downloads) fetch.push_back(entry.path);
  for (const auto& path : plan.removals) {
    // A file the host made meanwhile is fetched instead.
    if (sync.host_files.contains(path)) {
      fetch.push_back(path);
    } else {
      remove_planned(sync, path);
    }
  }
  std::vector<ClientMessage> requests;
  for (const auto& path : fetch) {
    auto entry = current_download(sync, path);
    if (!entry) continue;
    ++sync.total;
    if (is_open(sync, path)) {
      // The editor's copy stays, held back until the person changes it.
      hold_local_copy(sync, path);
      ++sync.done;
      continue;
    }
    sync.wanted[path] = entry->hash;
    sync.to_request.push_back(path);
  }
  sync.events.emplace_back(std::in_place_type<sync_event::Progress>, sync.done, sync.total,
                           sync.bytes);
  check_initial_sync_done(sync);
  request_planned(sync, requests);
  return requests;
}

// The content both sides last agreed on for `path` (none: no file), or that this editor's last
// change of it would have made.
std::optional<Hash32> agreed_content(const FileSync& sync, const std::string& path) {
  auto agreed = sync.known.find(path);
  return agreed == sync.known.end() ? std::nullopt : std::optional<Hash32>(agreed->second);
}

// Whether the host may hold `content` only because a change this editor sent of `path` didn't
// reach it: the content from before a send whose arrival wasn't seen.
bool is_unsettled_content(const FileSync& sync, const std::string& path,
                          const std::optional<Hash32>& content) {
  auto unsettled = sync.unsettled.find(path);
  return unsettled != sync.unsettled.end() &&
         std::find(unsettled->second.begin(), unsettled->second.end(), content) !=
             unsettled->second.end();
}

// The note of the local copy `local` of `path` that the plan replaces or removes: told once the
// copy is in the backup folder. One that can't be backed up stays where it is, and its note says
// so instead.
void note_once_backed_up(FileSync& sync, const std::string& path, const Hash32& local,
                         NoteKind kind) {
  sync.plan_notes[path] = PlanNote{local, note_text(file_note(kind, path))};
}

// Whether a folder above `path` is in `folders`.
bool is_inside(const std::set<std::string>& folders, const std::string& path) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (folders.contains(path.substr(0, slash))) return true;
  }
  return false;
}

// Whether the scan found files in a folder at `path`.
bool holds_folder(const ScanResult& scan, const std::string& path) {
  auto next = scan.lower_bound(path + '/');
  return next != scan.end() && next->first.starts_with(path + '/');
}

// Local files that stand where the host holds a folder whose files changed since the agreement:
// a folder turned into a file here while someone changed it on the host. The host's side is kept,
// so every file of that folder comes down, and the first of them backs the local file up.
std::set<std::string> files_over_changed_folders(const FileSync& sync,
                                                 const std::vector<FileEntry>& entries,
                                                 const ScanResult& scan) {
  std::set<std::string> crossed;
  for (const auto& entry : entries) {
    if (agreed_content(sync, entry.path) == entry.hash) continue;
    const std::string& path = entry.path;
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (scan.contains(path.substr(0, slash))) crossed.insert(path.substr(0, slash));
    }
  }
  return crossed;
}

// The plan of a connection that goes on from an earlier one's agreement: what changed here
// since stays and goes up with the rescans, what changed on the host comes down, and where both
// changed a file the host's copy wins and the local one is backed up with a note. A change this
// editor sent without seeing the host take it counts as a change here; where the host holds the
// content from before it, a lost change and someone's revert look the same, so the host's copy
// wins there too, with the local one backed up and a note, unless the host can tell them apart:
// then the change goes again: when this connection's first changes go behind a mark that names
// the count the earlier one heard back from this sharing (goes_on_from_heard_order). A path changed
// since keeps the change and refuses the send again (a crossing, or the earlier connection's own
// landing: take_refusal_in_flight tells which); a path nobody changed takes it, as if it had
// arrived.
SyncPlan plan_after_earlier(FileSync& sync, const std::vector<FileEntry>& entries,
                            const ScanResult& scan) {
  SyncPlan plan;
  std::map<std::string, Hash32> agreed;
  const std::set<std::string> displaced = files_over_changed_folders(sync, entries, scan);
  PathView view;
  view.heard_order = goes_on_from_heard_order(sync);
  auto take = [&](const std::string& path, const PathDecision& decision) {
    if (!decision.note) return;
    if (decision.when == NoteWhen::Now) return tell(sync, file_note(*decision.note, path));
    note_once_backed_up(sync, path, *view.local, *decision.note);
  };
  for (const auto& entry : entries) {
    auto found = scan.find(entry.path);
    view.local = found == scan.end() ? std::nullopt : std::optional<Hash32>(found->second.hash);
    view.agreed = agreed_content(sync, entry.path);
    view.host = entry.hash;
    view.held = sync.held.contains(entry.path);
    view.unsettled = sync.unsettled.contains(entry.path);
    view.host_from_before_send = is_unsettled_content(sync, entry.path, entry.hash);
    view.folder_here = holds_folder(scan, entry.path);
    view.under_changed_host_folder = is_inside(displaced, entry.path);
    const PathDecision decision = decide_path(view);
    take(entry.path, decision);
    if (decision.verdict == Verdict::TakeHosts) {
      if (decision.local_is_agreed) agreed[entry.path] = *view.local;  // replaced, no backup
      plan.downloads.push_back(entry);
      sync.marks.heard_at[entry.path] = 0;
    } else {
      agreed[entry.path] = entry.hash;  // a local change, if any, goes up (again)
    }
  }
  for (const auto& [path, local] : scan) {
    if (sync.host_files.contains(path)) continue;
    view.local = local.hash;
    view.agreed = agreed_content(sync, path);
    view.host = std::nullopt;
    view.held = sync.held.contains(path);
    view.unsettled = sync.unsettled.contains(path);
    view.host_from_before_send = is_unsettled_content(sync, path, std::nullopt);
    view.folder_here = false;
    view.under_changed_host_folder = false;
    const PathDecision decision = decide_path(view);
    take(path, decision);
    if (decision.verdict == Verdict::TakeHosts) {
      plan.removals.push_back(path);
      sync.marks.heard_at[path] = 0;
    }
  }
  // Host versions an earlier connection heard after the count it keeps: a change of one made
  // since was made knowing it, and goes behind a mark as any (not among made_while_away).
  for (const auto& path : sync.earlier->heard_after) sync.marks.heard_at.emplace(path, 0);
  if (goes_on_from_heard_order(sync)) {
    // What changed here since goes up behind the resume mark: the paths the plan leaves to the
    // rescans, the local copy differing from the agreed one or gone.
    std::set<std::string_view> planned;
    for (const auto& entry : plan.downloads) planned.insert(entry.path);
    for (const auto& path : plan.removals) planned.insert(path);
    for (const auto& [path, local] : scan) {
      auto found = agreed.find(path);
      if (!planned.contains(path) && (found == agreed.end() || found->second != local.hash)) {
        sync.marks.made_while_away.insert(path);
      }
    }
    for (const auto& [path, hash] : agreed) {
      if (!scan.contains(path)) sync.marks.made_while_away.insert(path);
    }
    // (A send of one whose outcome never came still goes behind it: the host tells which.)
    for (const auto& path : sync.earlier->heard_after) {
      if (!sync.unsettled.contains(path)) sync.marks.made_while_away.erase(path);
    }
  }
  sync.known = std::move(agreed);
  sync.unsettled.clear();
  return plan;
}

SyncPlan first_plan(FileSync& sync, const std::vector<FileEntry>& entries, const ScanResult& scan) {
  SyncPlan plan;
  for (const auto& entry : entries) {
    auto local = scan.find(entry.path);
    if (local != scan.end() && local->second.hash == entry.hash) {
      sync.known[entry.path] = entry.hash;
      continue;
    }
    plan.downloads.push_back(entry);
  }
  for (const auto& [path, local] : scan) {
    if (!sync.host_files.contains(path)) plan.removals.push_back(path);
  }
  return plan;
}

}  // namespace

std::vector<ClientMessage> handle_files_list(FileSync& sync, const server::FilesList& list) {
  if (sync.state != FileSyncState::WaitingForList) return {};
  sync.session = list.tag;
  const std::vector<FileEntry> entries = shareable_entries(sync, list.files);
  if (is_host_folder(sync, list.tag)) {
    sync.state = FileSyncState::SameFolder;
    for (const auto& [path, entry] : sync.host_files) sync.known[path] = entry.hash;
    sync.events.emplace_back(std::in_place_type<sync_event::SameFolder>);
    return {};
  }
  // A first mark tells how many of the host's changes this list and its followers hold.
  sync.marks.due = true;
  const ScanResult scan = scan_project_files(sync);
  SyncPlan plan =
      sync.earlier ? plan_after_earlier(sync, entries, scan) : first_plan(sync, entries, scan);
  std::uint64_t replace = 0;
  for (const auto& entry : plan.downloads) {
    if (scan.contains(entry.path)) ++replace;
  }
  const std::uint64_t remove = plan.removals.size();
  const std::uint64_t local = scan.size();
  if (local < confirm_from_local_files || 2 * (replace + remove) <= local) {
    return apply_plan(sync, std::move(plan));
  }
  sync.state = FileSyncState::WaitingForConfirm;
  sync.events.emplace_back(std::in_place_type<sync_event::Confirm>, replace, remove, local);
  sync.plan = std::move(plan);
  return {};
}

std::vector<ClientMessage> filesync_confirm(FileSync& sync) {
  std::optional<SyncPlan> plan = std::move(sync.plan);
  sync.plan.reset();
  auto changed = std::exchange(sync.changed_while_waiting, {});
  if (sync.state != FileSyncState::WaitingForConfirm || !plan) return {};
  auto requests = apply_plan(sync, std::move(*plan));
  for (const auto& [path, change] : changed) {
    auto more = handle_file_changed(sync, change);
    requests.insert(requests.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return requests;
}

void handle_files_off(FileSync& sync, const server::FilesOff& off) {
  sync.state = FileSyncState::Off;
  sync.events.emplace_back(std::in_place_type<sync_event::Note>, off.reason);
}

}  // namespace velmora
