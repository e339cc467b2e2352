// The first synchronisation: the host's list, the test for the host's own folder, the plan and
// its confirmation.

#include <fmt/format.h>

#include <set>

#include "base/utf8.hpp"
#include "client/file_sync_steps.hpp"
#include "crypto/secrets.hpp"
#include "files/file_moves.hpp"
#include "files/path_rules.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

// The marker holds 32 hex digits; more than this is not a marker.
constexpr std::size_t max_marker_bytes = 1024;

// The session marker's text, or "" when it is missing, unreadable, too long or not UTF-8.
std::string read_session_marker(const std::filesystem::path& root) {
  // The final `false` is passed to `open_parent_folders` as it stands; any failure to reach the
  // marker reads as no marker.
  auto at = platform::open_parent_folders(root, session_marker_file, false);
  if (!at) return {};
  auto file = platform::open_regular_at(at->parent(), at->name);
  if (!file || file->status.size > max_marker_bytes) return {};
  // The buffer is one byte larger than the limit, so a file that grows after its size was checked
  // shows up as too long.
  std::string text(max_marker_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto span = std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got);
    auto n = platform::read_some(file->fd.get(), span);
    if (!n) return {};
    if (*n == 0) break;
    got += *n;
  }
  // Reading filled the whole buffer, which means the file holds more than the limit.
  if (got > max_marker_bytes) return {};
  text.resize(got);
  return is_valid_utf8(text) ? text : std::string();
}

bool is_host_folder(const FileSync& sync, const Token16& tag) {
  // Surrounding Unicode space is trimmed, and the text must equal the tag's hex form. A missing
  // marker gives "", which is then compared with the hex text.
  return trim_unicode_space(read_session_marker(sync.root)) == to_hex(tag);
}

// The host's entries that the project may share, each path once, in the host's order (a later
// entry of a path replaces an earlier one); the others are noted and left out.
std::vector<FileEntry> shareable_entries(FileSync& sync, const std::vector<FileEntry>& files) {
  std::vector<std::string> refused;
  // `host_files` is rebuilt from this list alone. A path listed twice keeps its last entry.
  sync.host_files.clear();
  for (const auto& entry : files) {
    if (is_shareable_path(entry.path)) {
      sync.host_files[entry.path] = entry;
    } else {
      refused.push_back(entry.path);
    }
  }
  // One refused path gets its own note; several get a single note with the count and the first
  // example.
  if (refused.size() == 1) note_refused_path(sync, refused.front());
  if (refused.size() > 1) {
    queue_note(sync, fmt::format("skipped {} paths this project doesn't share, such as {}",
                                 refused.size(), shown_path(refused.front())));
  }
  std::vector<FileEntry> entries;
  std::set<std::string_view> listed;
  for (const auto& entry : files) {
    auto host = sync.host_files.find(entry.path);
    // Each path is emitted at the position of its first listing but with its last entry. For
    // example, a(h1), b, a(h2) gives a(h2), b.
    if (host == sync.host_files.end() || !listed.insert(host->first).second) continue;
    entries.push_back(host->second);
  }
  return entries;
}

// Removes one local file of the plan, after its backup.
void remove_planned(FileSync& sync, const std::string& path) {
  // Files open in the editor are neither backed up nor removed, and are not counted.
  if (is_open(sync, path)) return;
  backup_before_change(sync, path);
  auto deleted = delete_and_prune(sync.root, path);
  if (!deleted) {
    queue_note(sync,
               fmt::format("couldn't remove {}: {}", shown_path(path), describe(deleted.error())));
    return;
  }
  // The cached hash goes only after the delete succeeded, and the path is recorded as changed.
  sync.hash_cache.erase(path);
  ++sync.removed;
  sync.changed.push_back(path);
}

std::vector<ClientMessage> apply_plan(FileSync& sync, SyncPlan plan) {
  sync.state = FileSyncState::InitialSync;
  for (const auto& path : plan.removals) remove_planned(sync, path);
  // `total` counts every planned download, including open files that are counted as done without
  // being requested.
  sync.total = plan.downloads.size();
  std::vector<ClientMessage> requests;
  for (const auto& entry : plan.downloads) {
    if (is_open(sync, entry.path)) {
      ++sync.done;
      continue;
    }
    // Each requested path records the hash it is expected to arrive with.
    sync.wanted[entry.path] = entry.hash;
    requests.push_back(client::GetFile{entry.path});
  }
  sync.events.emplace_back(std::in_place_type<sync_event::Progress>, sync.done, sync.total,
                           sync.bytes);
  // The check runs here because every download may already be done, for example when there were
  // none or all were open.
  check_initial_sync_done(sync);
  return requests;
}

}  // namespace

std::vector<ClientMessage> handle_files_list(FileSync& sync, const server::FilesList& list) {
  // A list arriving in any other state is ignored.
  if (sync.state != FileSyncState::WaitingForList) return {};
  const std::vector<FileEntry> entries = shareable_entries(sync, list.files);
  if (is_host_folder(sync, list.tag)) {
    sync.state = FileSyncState::SameFolder;
    // In the host's own folder every host hash counts as known, and nothing is downloaded or
    // removed.
    for (const auto& [path, entry] : sync.host_files) sync.known[path] = entry.hash;
    sync.events.emplace_back(std::in_place_type<sync_event::SameFolder>);
    return {};
  }
  const ScanResult scan = scan_project_files(sync);
  SyncPlan plan;
  std::uint64_t replace = 0;
  for (const auto& entry : entries) {
    auto local = scan.find(entry.path);
    // A local file with the host's hash is recorded as known rather than downloaded.
    if (local != scan.end() && local->second.hash == entry.hash) {
      sync.known[entry.path] = entry.hash;
      continue;
    }
    if (local != scan.end()) ++replace;
    plan.downloads.push_back(entry);
  }
  for (const auto& [path, local] : scan) {
    // Local files missing from the host's shareable list are removed.
    if (!sync.host_files.contains(path)) plan.removals.push_back(path);
  }
  const std::uint64_t remove = plan.removals.size();
  const std::uint64_t local = scan.size();
  // The plan asks for confirmation only when there are enough local files and it would replace or
  // remove more than half of them. For example, with 10 local files, 4 replacements and 2 removals
  // give 12, which is more than 10, so the plan waits.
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
  // The stored plan is taken out before the state check, so a call in the wrong state also
  // discards it.
  sync.plan.reset();
  if (sync.state != FileSyncState::WaitingForConfirm || !plan) return {};
  return apply_plan(sync, std::move(*plan));
}

void handle_files_off(FileSync& sync, const server::FilesOff& off) {
  // Switching off applies in any state, and the relay's reason is passed on as a note.
  sync.state = FileSyncState::Off;
  sync.events.emplace_back(std::in_place_type<sync_event::Note>, off.reason);
}

}  // namespace velmora
