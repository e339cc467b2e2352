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

/// One sharing of the project folder; shared by the relay, the watcher and file jobs.
///
/// Three locks, taken in this order and each only through this file's and uploads.cpp's
/// functions:
/// - `disk_mutex` is held while the folder is walked (with `cache`) and while an upload or a
///   deletion changes a shared file on disk and in the index, so a walk never sees half a
///   change. Hashing a finished upload happens before it is taken.
/// - `state_mutex` guards `state`: held for one upload piece's bookkeeping and write.
/// - `index_mutex` guards only the `index` pointer and is held just to copy an entry or the
///   pointer, or to swap it: listings and lookups (every download) never wait for a walk, a
///   hash, a backup or a piece.
struct SharedFolder {
  std::filesystem::path root;
  Token16 session_id{};
  ShareSettings settings;
  std::mutex disk_mutex;
  ScanCache cache;               ///< sizes, times and hashes from the last walk, under `disk_mutex`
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

/// Walks the folder again and gives what changed: changed or new files in path order, then
/// removed ones in path order. Listings, lookups and upload pieces don't wait for the walk.
std::vector<FileChange> rescan_share(SharedFolder& folder);

/// Sets (or with no entry, removes) one path of the index. Call with `disk_mutex` held.
void update_shared_index(SharedFolder& folder, const std::string& path,
                         std::optional<FileEntry> entry);

/// Routes one `FileChanged` per change, in order, to everyone but `from` (0 reaches everyone).
void announce_file_changes(Relay& relay, std::uint16_t from, std::vector<FileChange> changes);

/// Rescans the folder every watch period (the first at once) and announces the changes; ends
/// when the relay is gone.
boost::asio::awaitable<void> run_share_watcher(std::weak_ptr<Relay> relay,
                                               std::shared_ptr<SharedFolder> folder);

}  // namespace velmora
