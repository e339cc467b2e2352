// A file turned into a folder, or a folder into a file, here while the host kept the other: the
// host's side is kept, and what of this editor's stands in its way goes to the backup folder.

#include "filesync/steps.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

// What is at the project path `rel` now, without following links; none when nothing is there or
// a folder on the way can't be opened.
std::optional<platform::EntryKind> kind_at(const FileSync& sync, const std::string& rel) {
  auto at = platform::open_parent_folders(sync.root, rel, false);
  if (!at) return std::nullopt;
  auto status = platform::entry_status_at(at->parent(), at->name);
  if (!status) return std::nullopt;
  return status->kind;
}

// Moves the local file `path` into the backup folder. False when it can't be looked at, is open
// in the editor, or can't be backed up or removed (it stays, and the host's change is tried
// again).
bool displace_file(FileSync& sync, const std::string& path) {
  if (is_open(sync, path)) return false;
  const auto local = local_file_state(sync, path);
  if (!local) return false;
  // No note of its own where the backup can't be made: the download's failure to land is told.
  auto place = backup_place(sync, path);
  if (!place) return false;
  const std::optional<BackupPlace> backup = std::move(*place);
  if (!remove_local_copy(sync, path, *local, backup)) return false;
  unqueue(sync, path);
  sync.known.erase(path);
  sync.held.erase(path);
  sync.refused.erase(path);
  return true;
}

// The local folder `path`, with every shareable file in it, into the backup folder. False when
// something stays in it.
bool displace_folder(FileSync& sync, const std::string& path) {
  const std::string inside = path + '/';
  const ScanResult scan = scan_project_files(sync);
  for (auto it = scan.lower_bound(inside); it != scan.end() && it->first.starts_with(inside);
       ++it) {
    if (!displace_file(sync, it->first)) return false;
  }
  return !kind_at(sync, path).has_value();
}

}  // namespace

bool clear_the_way(FileSync& sync, const std::string& path) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    const auto kind = kind_at(sync, folder);
    if (!kind) return false;  // nothing there: the way is open, and the obstacle lies elsewhere
    if (*kind == platform::EntryKind::folder) continue;
    if (*kind != platform::EntryKind::regular || !displace_file(sync, folder)) return false;
    tell(sync, file_note(NoteKind::FileWhereFolder, folder));
    return true;
  }
  if (kind_at(sync, path) != platform::EntryKind::folder || !displace_folder(sync, path)) {
    return false;
  }
  tell(sync, file_note(NoteKind::FolderWhereFile, path));
  return true;
}

}  // namespace velmora
