#pragma once
// Putting a finished file into the project and taking one out, folders included.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/no_follow.hpp"

namespace velmora {

/// Renames `temp` (on the project's volume) to the shareable project file `rel` in one step,
/// replacing an existing file and first making missing folders. A link on the way, or at the
/// destination, is refused before anything moves.
Result<void, FileError> move_into_project(const std::filesystem::path& temp,
                                          const std::filesystem::path& root, std::string_view rel);

/// The first half of move_into_project: the open folders above the shareable project file
/// `rel`, missing ones made, a link on the way refused. A caller that also looks at the file
/// there before moving (through the parent folder) opens the folders once.
Result<platform::ParentFolders, FileError> open_move_destination(const std::filesystem::path& root,
                                                                 std::string_view rel);

/// The second half of move_into_project: renames `temp` into the destination `at`, replacing a
/// regular file there; a link or anything else at the name is refused before anything moves.
Result<void, FileError> move_into_folders(const std::filesystem::path& temp,
                                          const platform::ParentFolders& at);

/// What replace_if_unchanged did. Nothing it takes out of the project is deleted: it leaves by
/// rename, so writes still arriving through a handle open on it land where it went, and the
/// caller decides what becomes of it.
struct Placement {
  enum Kind {
    placed,    ///< the new file is in place
    kept,      ///< the path changed since it was looked at: what is there stays, the new file too
    stranded,  ///< the path changed, and a file saved there couldn't be put back
  };
  Kind kind = placed;
  /// Placed or kept: where the file seen went when it left the project (`aside`, or the new
  /// file's own name where it couldn't move on); empty when nothing left. Stranded: where the
  /// file saved meanwhile is.
  std::filesystem::path moved_to;
};

/// Puts the finished file `temp` (on the project's volume) at the destination `at`, in place of
/// the regular file `seen` describes (its facts when it was looked at), or where `seen` is none,
/// only where nothing is. A file saved there since (written, touched, replaced, made or deleted)
/// stays, and so does `temp`: kept. The two are swapped in one step and what came out is looked
/// at: the file seen moves on to `aside` (a free name of this program's own on the same volume);
/// anything else is swapped back, and a file saved anew in between is moved to `aside` rather than
/// left under `temp`'s name. Where the file system can't swap, what is there is moved to `aside`,
/// looked at, and `temp` moved in only while nothing is at the path.
Result<Placement, FileError> replace_if_unchanged(const std::filesystem::path& temp,
                                                  const platform::ParentFolders& at,
                                                  const std::optional<platform::EntryStatus>& seen,
                                                  const std::filesystem::path& aside);

/// What replace_if_unchanged does where the file system can't swap two files: with `seen`, the
/// file there is moved to `aside`, looked at, and put back unless it is the file seen; `temp`
/// then moves in only while nothing is at the path.
Result<Placement, FileError> replace_by_moving_aside(const std::filesystem::path& temp,
                                                     const platform::ParentFolders& at,
                                                     const platform::EntryStatus& seen,
                                                     const std::filesystem::path& aside);

/// What delete_if_unchanged did.
struct Removal {
  enum Kind {
    removed,   ///< the file seen left the path, or nothing was at the path any more
    kept,      ///< the path changed since it was looked at: what is there stays
    stranded,  ///< a changed file came out and couldn't be put back: it is at `moved_to`
  };
  Kind kind = removed;
  /// Removed: where the file seen is now (empty when nothing was there). Stranded: where the
  /// changed file is.
  std::filesystem::path moved_to;
};

/// Takes the shareable project file `rel` out of the project only while it is the regular file
/// `seen` describes (its facts when it was looked at), then prunes the folders this leaves empty
/// as delete_and_prune does. The file is renamed to `aside` (a free name of this program's own on
/// the same volume) in one step and looked at there: the file seen stays at `aside` for the caller,
/// who deletes it or keeps it; one written, touched or replaced since goes back (kept), or stays at
/// `aside` where the path was taken again meanwhile (stranded). A link or folder at the path is
/// refused and nothing moves.
Result<Removal, FileError> delete_if_unchanged(const std::filesystem::path& root,
                                               std::string_view rel,
                                               const platform::EntryStatus& seen,
                                               const std::filesystem::path& aside);

/// Deletes the shareable project file `rel`, then removes the folders this leaves empty, from
/// its parent upwards; it stops at the first folder that isn't empty and never removes the
/// root or anything above it. Deleting a link, a folder or a missing file is an error and
/// removes nothing.
Result<void, FileError> delete_and_prune(const std::filesystem::path& root, std::string_view rel);

}  // namespace velmora
