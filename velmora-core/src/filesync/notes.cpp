/*
 * Turns file-sync notes into the sentences shown to the person, with one wording per NoteKind that
 * matches the header's comments. file_note builds a FileNote from a kind, a path, a detail and a
 * place. note_text picks the wording by kind and fills in its fields. Every path and every backup
 * place goes through shown_path first, so host-sent paths can't inject control characters or run
 * on without end.
 */
#include "filesync/notes.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/fatal.hpp"
#include "base/utf8.hpp"

namespace velmora {
namespace {

// Longest path a note shows, in bytes; a host may send paths of any length.
constexpr std::size_t max_shown_path_bytes = 200;

}  // namespace

// Walks the path one code point at a time. Printable code points are copied as their own bytes,
// and anything else is spelled out byte by byte. Example: "a\tb" becomes "a\x09b".
std::string shown_path(std::string_view path) {
  std::string shown;
  std::size_t pos = 0;
  while (pos < path.size()) {
    // The length is checked before each code point, so the result can pass 200 bytes by one code
    // point or escape run before "..." goes on. The "..." is added only while bytes remain, so a
    // path of exactly 200 ASCII bytes comes back whole, while one of 300 bytes gives its first 200
    // bytes plus "...".
    if (shown.size() >= max_shown_path_bytes) return shown + "...";
    const std::size_t start = pos;
    const auto c = next_code_point(path, pos);
    // With no code point read here, the loop steps past one byte itself. That byte is then escaped
    // alone and decoding picks up at the byte after it.
    if (!c) ++pos;  // a byte that isn't UTF-8: escaped alone
    // Keeps code points from 0x20 up but leaves out 0x7F to 0x9F, which are DEL and the C1
    // controls. Example: U+0085, stored as C2 85, shows as "\xC2\x85", while "é" is copied
    // unchanged.
    if (c && *c >= 0x20 && (*c < 0x7F || *c > 0x9F)) {
      shown.append(path.substr(start, pos - start));
      continue;
    }
    // Control characters and bytes that aren't UTF-8 show as their bytes.
    for (char byte : path.substr(start, pos - start)) {
      // Upper-case hex with two digits per byte, taken from the unsigned value so that bytes above
      // 0x7F don't print as negative.
      shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(byte));
    }
  }
  return shown;
}

FileNote file_note(NoteKind kind, std::string path, std::string detail, std::string at) {
  // The count is always 0 here. Kinds whose wording names {count} (PathsNotShared, ManyVanished)
  // need a FileNote built with the count filled in.
  return FileNote{kind, std::move(path), std::move(detail), std::move(at), 0};
}

std::string note_text(const FileNote& note) {
  // The path is escaped once and shared by every case. ManyVanished names only the count and
  // leaves the path unused.
  const std::string path = shown_path(note.path);
  switch (note.kind) {
    case NoteKind::NotShared:
      return fmt::format("skipped {}: not a path this project shares", path);
    case NoteKind::PathsNotShared:
      return fmt::format("skipped {} paths this project doesn't share, such as {}", note.count,
                         path);
    case NoteKind::CantBeShared:
      return fmt::format("{} can't be shared: {}", path, note.detail);
    case NoteKind::DeletionUndone:
      return fmt::format("{} was deleted here and changed on the host; the host's copy is kept",
                         path);
    case NoteKind::ChangeReplaced:
      return fmt::format(
          "{} was changed here and on the host; the host's copy is kept and yours "
          "is in the backup folder",
          path);
    case NoteKind::ChangeDeleted:
      return fmt::format(
          "{} was changed here and deleted on the host; yours is in the backup "
          "folder",
          path);
    case NoteKind::DeletionCrossed:
      return fmt::format(
          "{} was deleted here and changed on the host at about the same time; the "
          "host's copy is kept",
          path);
    case NoteKind::ChangeCrossed:
      return fmt::format(
          "{} was changed here and on the host at about the same time; the host's "
          "copy is kept and yours is in the backup folder",
          path);
    case NoteKind::ChangeCrossedByDeletion:
      return fmt::format(
          "{} was changed here and deleted on the host at about the same time; "
          "yours is in the backup folder",
          path);
    case NoteKind::NotTaken:
      return fmt::format("the host didn't take {}: {}", path, note.detail);
    case NoteKind::SendNotSeen:
      return fmt::format(
          "{} has its earlier content on the host: your change may not have "
          "reached it, or someone put the earlier content back; the host's copy "
          "is kept and yours is in the backup folder",
          path);
    case NoteKind::MadeNotOnHost:
      return fmt::format(
          "{} isn't on the host: the file you made may not have reached it, or "
          "someone deleted it since; yours is in the backup folder",
          path);
    case NoteKind::KeptChanging:
      return fmt::format("{} kept changing while being sent; it is asked for again later", path);
    case NoteKind::StoppedArriving:
      return fmt::format("{} stopped arriving from the host; it is asked for again later", path);
    case NoteKind::CouldntSave:
      return fmt::format("couldn't save {}: {}", path, note.detail);
    case NoteKind::CouldntReplace:
      return fmt::format("couldn't replace {}: {}", path, note.detail);
    case NoteKind::CouldntRemove:
      return fmt::format("couldn't remove {}: {}", path, note.detail);
    case NoteKind::CouldntBackUp:
      return fmt::format("couldn't back up {}: {}; your copy was left as it is", path, note.detail);
    case NoteKind::BackupLeftAt:
      // The backup place is escaped as well, since it also ends up in the person-visible text.
      return fmt::format("couldn't back up {}: {}; yours is at {}", path, note.detail,
                         shown_path(note.at));
    case NoteKind::SavedAsArrivedAt:
      return fmt::format(
          "{} was saved here while the host's copy arrived and couldn't be put "
          "back; yours is at {}",
          path, shown_path(note.at));
    case NoteKind::SavedAsRemovedAt:
      return fmt::format(
          "{} was saved here while it was being removed and couldn't be put back; "
          "yours is at {}",
          path, shown_path(note.at));
    case NoteKind::SavedAsArrived:
      return fmt::format(
          "{} was saved here while the host's copy arrived; yours is in the backup "
          "folder",
          path);
    case NoteKind::SavedAsRemoved:
      return fmt::format(
          "{} was saved here while it was being removed; yours is in the backup "
          "folder",
          path);
    case NoteKind::ManyVanished:
      return fmt::format("{} files seem to have disappeared; not deleting them for everyone",
                         note.count);
    case NoteKind::HeldCopyDeleted:
      return fmt::format("{} was deleted here while it was held back; the host's copy comes back",
                         path);
    case NoteKind::FileWhereFolder:
      return fmt::format(
          "{} is a folder on the host; the host's is kept and your file is in the "
          "backup folder",
          path);
    case NoteKind::FolderWhereFile:
      return fmt::format(
          "{} is a file on the host; the host's is kept and what your folder held "
          "is in the backup folder",
          path);
  }
  // Only a kind value outside the declared enumerators can get here, because each enumerator's
  // case returns above.
  fatal("unknown files note kind");
}

}  // namespace velmora
