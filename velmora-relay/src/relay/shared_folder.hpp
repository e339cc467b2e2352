#pragma once
// The host's shared project folder: its session marker, its index of shareable files, the hash
// cache between walks, uploads in progress and this run's backup stamp; and the watcher that
// tells every peer what changed on the host's disk.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "files/file_hash.hpp"
#include "files/scan.hpp"
#include "files/written_file.hpp"
#include "platform/file_error.hpp"
#include "proto/records.hpp"
#include "relay/relay.hpp"

namespace velmora {

/// Where the session marker lies, relative to the project root.
inline constexpr std::string_view session_marker_path = ".godot/velmora_session";
/// The folder of uploads in progress, relative to the project root.
inline constexpr std::string_view upload_folder_path = ".godot/velmora_tmp";
/// Largest piece of a download (1 MiB).
inline constexpr std::uint64_t max_download_piece_bytes = 1048576;
/// The reason sent with `FilesOff`.
inline constexpr std::string_view not_sharing_reason = "this host isn't sharing project files";

/// Limits of a sharing; tests shorten them, the host keeps the defaults.
struct ShareSettings {
  /// How often the watcher walks the folder for changes made on the host's disk.
  std::chrono::steady_clock::duration watch_period = std::chrono::milliseconds(1500);
  /// Largest upload accepted; equal to the largest file a scan shares (512 MiB).
  std::uint64_t max_upload_bytes = max_shared_file_bytes;
  /// A file that reads shorter than its indexed size while it is sent is being written: it is
  /// sent again from its start once it has been back at that size, unchanged, for this long.
  /// Long enough to span the pauses of a program writing a file in chunks.
  std::chrono::steady_clock::duration settle_period = std::chrono::milliseconds(250);
  /// Longest wait for such a file to settle; after it the transfer ends with the short piece,
  /// as the receiver then asks for the file again.
  std::chrono::steady_clock::duration settle_limit = std::chrono::seconds(10);
};

/// One upload in progress: its temporary file, what its first piece announced, and the SHA-256
/// of the pieces written so far (so the finished file needn't be read again to check it).
struct Upload {
  WrittenFile temp;
  Hash32 hash{};
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  Sha256 digest;
};

/// Uploads in progress and the numbers they take, used under the folder's state lock.
struct ShareState {
  std::optional<std::string> stamp;  ///< this run's backup stamp, once a backup was made
  std::map<std::pair<std::uint16_t, std::string>, Upload> uploads;  ///< by (peer, path)
  std::uint64_t upload_counter = 0;  ///< numbers temporary upload files
  bool closed = false;               ///< the host's run is ending: no upload starts any more
};

/// The order in which changes land in the shared folder. The relay handles an editor's messages
/// in order, queues for it an announcement of every change the others make in the order they
/// land, and answers its order mark (a Ping with order_mark_bit) after all it queued before: the
/// landings the editor's last mark counted are the ones it had heard of before it sent what
/// follows the mark. A change of a path that landed after those, by someone else, was made
/// without the editor's knowing it, so the editor's change of the path crossed it: it is refused
/// and the landed one kept, and the editor keeps its own in its backup folder.
struct LandingLog {
  struct Landing {
    std::uint64_t at = 0;  ///< its place in the order, from 1
    std::uint64_t by = 0;  ///< the session that made it (PeerSession::number); 0: the host's disk
    /// The path's latest landed contents with their places, oldest first, at most
    /// max_landed_contents: a change of a content that landed after what its sender heard was
    /// taken before (a send whose outcome an earlier connection never heard).
    std::vector<std::pair<std::uint64_t, Hash32>> contents;
  };
  std::uint64_t count = 0;               ///< changes landed so far
  std::map<std::string, Landing> paths;  ///< the last landing of each path
  /// Landings up to this one may have been dropped from `paths` to bound it: a path not found
  /// there may have changed this late.
  std::uint64_t forgotten = 0;
  /// An editor's change landed since the folder's volume was last synced (sync_landed_changes).
  bool unsynced = false;
};

/// Paths whose last landing the log keeps, before it drops the older half (about 100 bytes
/// each, and 40 for each content kept): far more than a project changes between two order marks
/// of an editor.
inline constexpr std::size_t max_landing_paths = std::size_t{1} << 20;
/// Landed contents kept for each path.
inline constexpr std::size_t max_landed_contents = 4;

/// One sharing of the project folder; shared by the relay, the watcher and file jobs.
///
/// Four locks, taken in this order and each only through this file's and uploads.cpp's
/// functions:
/// - `disk_mutex` is held while the folder is walked (with `cache`) and while an upload or a
///   deletion changes a shared file on disk and in the index, so a walk never sees half a
///   change. Hashing a finished upload happens before it is taken.
/// - `order_mutex` guards `landings`: held while a change lands in the log and its announcement
///   is routed, and while an order mark is counted and its Pong routed, so that every editor is
///   told of the changes and its marks in one order (the relay's outbox locks come after it).
/// - `state_mutex` guards `state`: held for one upload piece's bookkeeping and write.
/// - `index_mutex` guards only the `index` pointer and is held just to copy an entry or the
///   pointer, or to swap it: listings and lookups (every download) never wait for a walk, a
///   hash, a backup or a piece.
struct SharedFolder {
  std::filesystem::path root;
  Token16 session_id{};
  ShareSettings settings;
  /// Where changes are announced; none in tests of the folder alone.
  std::weak_ptr<Relay> relay;
  std::mutex disk_mutex;
  ScanCache cache;  ///< sizes, times and hashes from the last walk, under `disk_mutex`
  std::mutex order_mutex;
  LandingLog landings;
  std::timed_mutex state_mutex;  ///< timed: the end of a run waits for it only so long
  ShareState state;
  std::mutex index_mutex;
  /// The index offered to peers, by path: a snapshot that is never changed while anyone else
  /// holds it; a change made while a listing copies it goes into a copy.
  std::shared_ptr<Manifest> index = std::make_shared<Manifest>();
};

/// One change of a shared file; no entry means the file is gone.
struct FileChange {
  std::string path;
  std::optional<FileEntry> entry;
  bool operator==(const FileChange&) const = default;
};

/// Why sharing couldn't start: the folder is missing, or the marker couldn't be written.
struct ShareError {
  bool folder_missing = false;
  FileError cause;  ///< set when the folder exists
};

/// "project folder not found", or the text of the error that stopped the marker.
std::string describe(const ShareError& error);

/// Checks `root`, writes a fresh session marker and the place of this run beside it
/// (session_place.hpp), deletes the temporary upload files an earlier run left (nothing else of
/// the upload folder), indexes the folder, stores the sharing in the relay (replacing any earlier
/// one) and starts its watcher on the relay's executor. Nothing is shared on error.
Result<void, ShareError> share_project_folder(const std::shared_ptr<Relay>& relay,
                                              const std::filesystem::path& root,
                                              ShareSettings settings = {});

/// The relay's current sharing, if any.
std::shared_ptr<SharedFolder> current_share(Relay& relay);

/// Copies of every indexed entry, in path order.
std::vector<FileEntry> shared_files_snapshot(SharedFolder& folder);

/// A copy of one path's indexed entry, or none.
std::optional<FileEntry> lookup_shared_file(SharedFolder& folder, const std::string& path);

/// The number of indexed files.
std::size_t shared_file_count(SharedFolder& folder);

/// Walks the folder again, lands what changed as the host's disk's changes (land_changes), and
/// gives it: changed or new files in path order, then removed ones in path order. Listings,
/// lookups and upload pieces don't wait for the walk.
std::vector<FileChange> rescan_share(SharedFolder& folder);

/// Sets (or with no entry, removes) one path of the index. Call with `disk_mutex` held.
void update_shared_index(SharedFolder& folder, const std::string& path,
                         std::optional<FileEntry> entry);

/// Routes one `FileChanged` per change, in order, to everyone but `from` (0 reaches everyone).
void announce_file_changes(Relay& relay, std::uint16_t from, std::vector<FileChange> changes);

/// Records `changes` as landed, in order, by the session `by` (0: the host's disk), and announces
/// them to everyone but the peer `from` (0 reaches everyone) before any later landing or order
/// mark is counted. Call with `disk_mutex` held, once the changes are on disk and in the index.
void land_changes(SharedFolder& folder, std::uint16_t from, std::uint64_t by,
                  const std::vector<FileChange>& changes);

/// Makes the editors' changes that landed since the last call outlast a power loss, with one
/// sync of the folder's volume (none when nothing landed): the editors take an announced change
/// as agreed. Once a watch period rather than once a change, which would cost a sync per file of
/// a bulk upload. Call with no lock held.
void sync_landed_changes(SharedFolder& folder);

/// Counts `peer`'s order mark `t` and routes its `Pong` to it, with the count; gives the
/// landings the mark counted, all of which were announced to the peer before the Pong, or for a
/// resume mark the count it names (at most the relay's).
std::uint64_t answer_order_mark(SharedFolder& folder, Relay& relay, std::uint16_t peer,
                                std::uint64_t t);

/// How the landings of a path stand against a change made knowing the first `heard` landings.
enum class SinceHeard : std::uint8_t {
  Unchanged,   ///< nobody else's landing came after them
  Landed,      ///< someone else's did (or may have: its landing was dropped from the log)
  TakenBefore  ///< someone else's did, and the change's own content landed among them
};

/// How `path` landed, by anyone but the session `by`, after the first `heard` landings; `content`
/// is the change's (none: a deletion, which is never told taken before: one deletion looks like
/// any other). Call with `disk_mutex` held, so that nothing lands between this look and the
/// caller's change.
SinceHeard landed_since(SharedFolder& folder, const std::string& path, std::uint64_t by,
                        std::uint64_t heard, const std::optional<Hash32>& content);

/// Rescans the folder every watch period (the first at once), announces the changes and syncs
/// the ones editors made (sync_landed_changes); ends when the relay is gone.
boost::asio::awaitable<void> run_share_watcher(std::weak_ptr<Relay> relay,
                                               std::shared_ptr<SharedFolder> folder);

}  // namespace velmora
