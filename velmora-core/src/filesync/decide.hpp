#pragma once
// Who wins for one path: one pure function over what this folder, the agreement, the host and the
// order (order.hpp) say of it. The plan of a comeback and a refusal of a change sent ask it; the
// callers carry the verdict out (downloads, removals, backups, notes).

#include <cstdint>
#include <optional>

#include "files/file_hash.hpp"
#include "filesync/notes.hpp"

namespace velmora {

/// When a path is decided.
enum class Moment : std::uint8_t {
  Comeback,  ///< a connection going on from an earlier one's agreement reads the host's list
  Refusal,   ///< the host refused a change of the path this editor sent
};

/// Why the host refused a change.
enum class RefusedFor : std::uint8_t {
  ChangedOnHost,  ///< someone changed the path after the mark the change went behind
  TakenBefore,    ///< that very content landed after the count the mark named
  Itself,         ///< anything else (the role, the host stopping, too big, a failed backup...)
};

/// One path as the folders and the order show it. At a comeback: `local`, `agreed`, `host`, and
/// the facts after them. At a refusal: the facts under "A refusal".
struct PathView {
  Moment moment = Moment::Comeback;
  std::optional<Hash32> local;   ///< this folder's copy (none: no file)
  std::optional<Hash32> agreed;  ///< the content both sides last agreed on (none: no file)
  std::optional<Hash32> host;    ///< the host's (none: no file)
  bool held = false;             ///< the local copy is held back from a host content never taken
  /// A change of the path sent earlier never saw its outcome, and the host still holds what it
  /// held before it (a lost send and someone's revert look the same).
  bool host_from_before_send = false;
  bool unsettled = false;    ///< a change of the path was sent and its outcome never came
  bool heard_order = false;  ///< first changes go behind a resume mark: the host tells them apart
  bool folder_here = false;  ///< a folder stands here at the path (a file turned into a folder)
  /// A file here stands where a folder of this path goes on the host, and that folder changed
  /// there since the agreement (a folder turned into a file here, crossed).
  bool under_changed_host_folder = false;
  // A refusal:
  RefusedFor refused = RefusedFor::Itself;
  bool upload = false;           ///< the change refused was an upload (else a deletion)
  bool heard_meanwhile = false;  ///< a host change of the path arrived before the outcome
  bool behind_resume = false;    ///< the change went behind the resume mark
  /// In a new place, the host holds what the earlier connection sent last: its own landing.
  bool host_holds_own_send = false;
  bool taking_host_changes = true;  ///< in step or in a first synchronisation
};

/// What happens to the path.
enum class Verdict : std::uint8_t {
  Agree,       ///< the host's content is agreed; a local change, if any, goes up with the rescans
  SendAgain,   ///< the host's content is agreed and the local change goes again, for the host to
               ///< tell a lost send (it lands) from a crossing (it is refused)
  TakeHosts,   ///< the host's side replaces the local copy (a download, or a removal)
  KeepLocal,   ///< made here: the copy stays and goes up with the rescans
  AgreeSent,   ///< the content sent landed before: agreed, and the host's copy taken as later
  OwnLanding,  ///< the host holds this editor's own send: agreed as it is, the change goes again
  Crossed,     ///< the change crossed a host change: the host's is kept, the local copy backed up
  NotTaken,    ///< refused for itself: told; it goes again once the file (or the role) changes
};

/// When a verdict's note is told.
enum class NoteWhen : std::uint8_t {
  Now,           ///< at once
  OnceBackedUp,  ///< once the local copy is in the backup folder (never, if it can't be)
};

struct PathDecision {
  Verdict verdict = Verdict::Agree;
  std::optional<NoteKind> note;
  NoteWhen when = NoteWhen::Now;
  /// TakeHosts: the local copy is the agreed content, replaced without a backup.
  bool local_is_agreed = false;
  bool operator==(const PathDecision&) const = default;
};

/// The decision for one path.
PathDecision decide_path(const PathView& view);

}  // namespace velmora
