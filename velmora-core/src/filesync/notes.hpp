#pragma once
// What file synchronisation tells the person: one set of kinds, each worded in one place.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

/// Every kind of files note. The comment of each is its wording: {path} the file (as shown_path
/// shows it), {detail} an error or reason, {at} where a copy stays, {count} a number.
enum class NoteKind : std::uint8_t {
  NotShared,        ///< skipped {path}: not a path this project shares
  PathsNotShared,   ///< skipped {count} paths this project doesn't share, such as {path}
  CantBeShared,     ///< {path} can't be shared: {detail}
  DeletionUndone,   ///< {path} was deleted here and changed on the host; the host's copy is kept
  ChangeReplaced,   ///< {path} was changed here and on the host; the host's copy is kept and
                    ///< yours is in the backup folder
  ChangeDeleted,    ///< {path} was changed here and deleted on the host; yours is in the backup
                    ///< folder
  DeletionCrossed,  ///< {path} was deleted here and changed on the host at about the same time;
                    ///< the host's copy is kept
  ChangeCrossed,    ///< {path} was changed here and on the host at about the same time; the
                    ///< host's copy is kept and yours is in the backup folder
  ChangeCrossedByDeletion,  ///< {path} was changed here and deleted on the host at about the
                            ///< same time; yours is in the backup folder
  NotTaken,                 ///< the host didn't take {path}: {detail}
  SendNotSeen,       ///< {path} has its earlier content on the host: your change may not have
                     ///< reached it, or someone put the earlier content back; the host's copy is
                     ///< kept and yours is in the backup folder
  MadeNotOnHost,     ///< {path} isn't on the host: the file you made may not have reached it, or
                     ///< someone deleted it since; yours is in the backup folder
  KeptChanging,      ///< {path} kept changing while being sent; it is asked for again later
  StoppedArriving,   ///< {path} stopped arriving from the host; it is asked for again
                     ///< later
  CouldntSave,       ///< couldn't save {path}: {detail}
  CouldntReplace,    ///< couldn't replace {path}: {detail}
  CouldntRemove,     ///< couldn't remove {path}: {detail}
  CouldntBackUp,     ///< couldn't back up {path}: {detail}; your copy was left as it is
  BackupLeftAt,      ///< couldn't back up {path}: {detail}; yours is at {at}
  SavedAsArrivedAt,  ///< {path} was saved here while the host's copy arrived and couldn't be put
                     ///< back; yours is at {at}
  SavedAsRemovedAt,  ///< {path} was saved here while it was being removed and couldn't be put
                     ///< back; yours is at {at}
  SavedAsArrived,    ///< {path} was saved here while the host's copy arrived; yours is in the
                     ///< backup folder
  SavedAsRemoved,    ///< {path} was saved here while it was being removed; yours is in the
                     ///< backup folder
  ManyVanished,      ///< {count} files seem to have disappeared; not deleting them for everyone
  HeldCopyDeleted,   ///< {path} was deleted here while it was held back; the host's copy comes
                     ///< back
  FileWhereFolder,   ///< {path} is a folder on the host; the host's is kept and your file is in
                     ///< the backup folder
  FolderWhereFile,   ///< {path} is a file on the host; the host's is kept and what your folder
                     ///< held is in the backup folder
};

/// One files note: its kind and what its wording names.
struct FileNote {
  NoteKind kind = NoteKind::NotShared;
  std::string path;
  std::string detail;
  std::string at;
  std::uint64_t count = 0;
};

/// A note of `kind` about `path`, with `detail` and `at` where its wording names them.
FileNote file_note(NoteKind kind, std::string path, std::string detail = {}, std::string at = {});

/// The note's text.
std::string note_text(const FileNote& note);

/// A path as a note shows it: control characters and bytes that aren't UTF-8 escaped as "\xNN",
/// cut to a readable length.
std::string shown_path(std::string_view path);

}  // namespace velmora
