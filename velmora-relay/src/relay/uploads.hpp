#pragma once
// Changes that peers make to the shared folder: uploads written piece by piece under
// ".godot/velmora_tmp" and checked by SHA-256 before they replace anything, deletions, and the
// backups that keep whatever they take out of the project: the host's copy moves into the backup
// folder by rename, never copied and deleted, so a program on the host still writing to it
// through an open handle writes into the backup. All of it is blocking file work for the pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/messages.hpp"
#include "proto/records.hpp"
#include "relay/shared_folder.hpp"

namespace velmora {

// viewers_cant_change_reason (proto/messages.hpp): the peer is a Viewer.
inline constexpr std::string_view not_shared_reason = "that path isn't shared";
inline constexpr std::string_view out_of_order_reason = "upload out of order";
inline constexpr std::string_view too_big_reason = "file too big";
inline constexpr std::string_view damaged_reason = "the file arrived damaged";
inline constexpr std::string_view too_many_uploads_reason =
    "too many uploads at once; wait for one to finish";
inline constexpr std::string_view host_stopping_reason = "the host is stopping";
/// Sent as "couldn't back up the host's copy: " and the error: the file stays as it is.
inline constexpr std::string_view backup_failed_reason = "couldn't back up the host's copy";
// changed_on_host_reason (proto/messages.hpp): the host's file was saved on its own disk while an
// upload replaced or a deletion removed it (the watcher announces it), or it changed after the
// last order mark the sender heard back (it was announced before that refusal): the host's newer
// copy stays.

/// Who sends a change and what it had heard of: its session's number (PeerSession::number) and
/// the landings its last order mark counted (none: it sends no marks, and isn't checked). A
/// change of a path that landed after those, by anyone else, is refused with
/// changed_on_host_reason: it was made without knowing that landing; or, for an upload whose very
/// content landed among them, with taken_before_reason.
struct ChangeSender {
  std::uint16_t peer = 0;
  std::uint64_t session = 0;
  std::optional<std::uint64_t> heard;
};

/// Most uploads one peer may have open at once: each holds a file handle and a temporary file
/// until it ends, so a peer can't tie up more than this many of either.
inline constexpr std::size_t max_uploads_per_peer = 8;

/// What one upload piece or deletion came to.
struct FileOutcome {
  enum Kind {
    Nothing,  ///< more pieces expected, or nothing to report
    Changed,  ///< the folder changed: `change` tells the others
    Refused,  ///< `reason` goes back to the sender
  };
  Kind kind = Nothing;
  FileChange change;
  std::string reason;
};

/// One piece of `peer`'s upload of `path`. A piece at offset 0 starts the upload over (refused
/// when the peer already has `max_uploads_per_peer` other uploads open); each piece must
/// continue it exactly; the last one is hashed and moved into place, and the file it replaces
/// into the backup folder. Only the file looked at is replaced: a backup folder that can't be
/// made, or a file saved on the host since it was looked at, refuses the upload and leaves the
/// file as it is. A refusal at or after the start leaves no temporary file behind.
/// The finished upload lands (land_changes) as `sender.session`'s, announced to all but `peer`;
/// one that crossed a landing `sender` hadn't heard of is refused.
FileOutcome receive_upload_chunk(SharedFolder& folder, std::uint16_t peer, const std::string& path,
                                 const Hash32& hash, std::uint64_t offset, std::uint64_t total,
                                 std::span<const std::uint8_t> data, ChangeSender sender = {});

/// Moves a shared file into the backup folder, prunes the folders it leaves empty, and lands
/// the deletion as `sender`'s. A path already gone, or naming a folder, only leaves the index.
/// Only the file looked at goes: a backup folder that can't be made, a file saved on the host
/// since it was looked at, or one that landed after what `sender` had heard of, refuses the
/// deletion and leaves the file as it is.
FileOutcome delete_shared_file(SharedFolder& folder, const std::string& path,
                               ChangeSender sender = {});

/// Ends every unfinished upload of `peer`: closes and deletes its temporary files.
void discard_peer_uploads(SharedFolder& folder, std::uint16_t peer);

/// The end of the host's run: ends every unfinished upload, deleting its temporary file, and
/// refuses every upload that would start later ("the host is stopping"). False when the
/// folder's state lock wasn't free by `deadline` (nothing is done then). An upload past its
/// last piece finishes or deletes its file itself; one that the end of the process cuts off
/// leaves a file that the next run's sharing deletes.
bool close_uploads(SharedFolder& folder, std::chrono::steady_clock::time_point deadline);

/// Whether `name` is one of the relay's temporary upload files: "up-{peer}-{number}".
bool is_upload_temp_name(std::string_view name);

}  // namespace velmora
