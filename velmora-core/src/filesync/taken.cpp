// What downloads and removals take out of the project: the local copy leaves by rename, never as
// a copy made before, so writes still arriving through a handle open on it go where it goes.
// A copy with work of this editor's in it goes into the backup folder; one that holds only the
// agreed content waits aside and is deleted only once it is seen not to have changed.

#include <system_error>

#include "files/file_hash.hpp"
#include "filesync/steps.hpp"

namespace velmora {
namespace {

// Whether two looks at one file saw the same facts: nothing written, touched or renamed between.
bool same_facts(const platform::EntryStatus& a, const platform::EntryStatus& b) {
  return a.file_id == b.file_id && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

// Whether the copy set aside still holds its agreed content and nothing touched it since it
// began to wait, looked at before and after it is read.
bool still_agreed(const SetAside& copy) {
  auto before = platform::entry_status(copy.at);
  if (!before || !same_facts(*before, copy.status)) return false;
  auto content = hash_file(copy.at);
  auto after = platform::entry_status(copy.at);
  return content && *content == copy.content && after && same_facts(*after, copy.status);
}

void note_not_backed_up(FileSync& sync, const std::string& path, const FileError& error,
                        const std::filesystem::path& at) {
  tell(sync, file_note(NoteKind::BackupLeftAt, path, describe(error), at.string()));
}

// Moves `from`, which left the project at `path`, into the backup folder `place`; where it can't
// go, it stays where it is and a note says where.
bool move_to_backup(FileSync& sync, const std::string& path, const std::filesystem::path& from,
                    const BackupPlace& place) {
  auto moved = move_into_backup(place, from);
  if (!moved) {
    note_not_backed_up(sync, path, moved.error(), from);
    return false;
  }
  sync.backup_dir = *moved;
  return true;
}

// A copy set aside that was written to as it left the project: the person's save, kept.
void keep_written_copy(FileSync& sync, const SetAside& copy) {
  auto place = backup_place(sync, copy.path);
  if (!place) return note_not_backed_up(sync, copy.path, place.error(), copy.at);
  if (!move_to_backup(sync, copy.path, copy.at, *place)) return;
  tell(sync,
       file_note(copy.removed ? NoteKind::SavedAsRemoved : NoteKind::SavedAsArrived, copy.path));
}

void settle(FileSync& sync, const SetAside& copy) {
  std::error_code ignored;
  if (!std::filesystem::exists(std::filesystem::symlink_status(copy.at, ignored))) return;
  if (still_agreed(copy)) {
    std::filesystem::remove(copy.at, ignored);
    return;
  }
  keep_written_copy(sync, copy);
}

}  // namespace

Result<BackupPlace, FileError> backup_place(FileSync& sync, const std::string& path) {
  if (!sync.stamp) sync.stamp = backup_stamp();
  return open_backup_place(sync.root, *sync.stamp, path);
}

std::optional<BackupPlace> open_backup(FileSync& sync, const std::string& path) {
  auto place = backup_place(sync, path);
  if (place) return std::move(*place);
  note_failure(sync, file_note(NoteKind::CouldntBackUp, path, describe(place.error())));
  return std::nullopt;
}

bool keep_taken_copy(FileSync& sync, const std::string& path, const std::filesystem::path& from,
                     const ScanCacheEntry& local, const std::optional<BackupPlace>& backup,
                     bool removed) {
  if (backup) return move_to_backup(sync, path, from, *backup);
  auto status = platform::entry_status(from);
  if (!status) return true;  // gone already: nothing of anyone's is left to keep
  sync.set_aside.push_back(
      SetAside{path, from, *status, local.hash, removed, std::chrono::steady_clock::now()});
  return true;
}

void filesync_settle_set_aside(FileSync& sync, std::chrono::steady_clock::time_point now,
                               bool all) {
  // Looked at only after a while: a program that had the file open as it left shows its writes
  // by then, and one that wrote nothing for that long is taken not to be writing.
  std::erase_if(sync.set_aside, [&](const SetAside& copy) {
    if (!all && now - copy.since < sync.quiet) return false;
    settle(sync, copy);
    return true;
  });
}

}  // namespace velmora
