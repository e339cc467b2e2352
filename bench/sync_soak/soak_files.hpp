#pragma once
// The soak's own changes to project folders, each telling exactly what it replaced, so that the
// check afterwards knows which content a change was made over: a save writes the whole file
// under a dot-led name and exchanges it with the file in place (renameat2 with RENAME_EXCHANGE),
// then reads what came out; a deletion moves the file aside first and reads it there; a program
// on the host's side rewrites a file in place through one open file. Nothing a synchronisation
// puts in place between a look and the change can slip past unseen.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"

namespace velmora::bench::soak {

/// What a path holds: the SHA-256 of its content, none when there is no file.
using Held = std::optional<Hash32>;

/// What one change found in place and replaced.
struct Replaced {
  Held before;
  std::string before_label;  ///< first line of the replaced content ("" without a file)
};

/// A content that starts with the line `label` and is filled up to `size` bytes (at least the
/// label and its line end).
std::string make_content(std::string_view label, std::size_t size);

/// The first line of a content, at most 80 bytes: the label of the change that wrote it.
std::string label_of(std::string_view content);

/// The content of a file; none when it can't be read.
std::optional<std::string> read_whole(const std::filesystem::path& file);

/// The SHA-256 of bytes.
Hash32 hash_of(std::string_view content);

/// Saves `content` at `path` below `root` as an editor does and gives what the save replaced;
/// none when it couldn't be written. `temp` is a dot-led file name in `root` that only the
/// caller uses.
std::optional<Replaced> save_exchanging(const std::filesystem::path& root, const std::string& path,
                                        std::string_view content, const std::string& temp);

/// Deletes `path` below `root` and gives what it removed; none when there was no file.
std::optional<Replaced> delete_taking(const std::filesystem::path& root, const std::string& path,
                                      const std::string& temp);

/// Renames `from` to `to` below `root` (its folders made as needed), never over a file, and gives
/// what it moved; none when there was no file or `to` was taken.
std::optional<Replaced> rename_taking(const std::filesystem::path& root, const std::string& from,
                                      const std::string& to);

/// How a program on the host's side rewrites a file in place.
struct RewriteWay {
  /// The new content; none rewrites the same bytes.
  std::optional<std::string> content;
  /// Bytes written at a time (0: all at once), with `pause` after each piece.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  /// Puts the file's old modification time back afterwards, as `cp -p` and `touch -r` do.
  bool keep_time = false;
};

/// What a rewrite in place did.
struct Rewritten {
  Replaced replaced;
  /// The rewritten file was still the one at the path when it was done: a file moved over the
  /// path meanwhile took the rewrite's place, and the rewrite changed nothing there.
  bool landed = false;
};

/// Rewrites the file `file` in place: opened once, read, emptied and written again; none when
/// it can't be opened.
std::optional<Rewritten> rewrite_in_place(const std::filesystem::path& file, const RewriteWay& way);

/// Writes `content` over the file `file` in place: opened emptied, written in pieces of `piece`
/// bytes with `pause` after each; whether it was still the file at the path when done (see
/// Rewritten::landed).
bool overwrite_in_place(const std::filesystem::path& file, std::string_view content,
                        std::size_t piece, std::chrono::milliseconds pause);

/// The shareable files of a folder (dot-led names are never shared) with the SHA-256 and label
/// of each.
struct TreeFile {
  Hash32 hash{};
  std::string label;
};
using Tree = std::map<std::string, TreeFile>;

/// What a file looked like when it was last read. A file whose device, inode, size, modification
/// and change times are all as they were holds the same bytes (every write moves the change
/// time), except when it was written within the same tick of the clock: files changed in the last
/// second are read again.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
/// The stamp of a file as it is now; none when it can't be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);
/// Whether the file's last change lies more than a second back, so that a write within the same
/// tick of the clock would have moved its change time.
bool settled(const FileStamp& stamp);

/// Files read before, by their full path, for reading folders again and again.
struct TreeCache {
  std::map<std::string, std::pair<FileStamp, TreeFile>> files;
};

/// The shareable files of a folder, each read unless `cache` knows it unchanged.
Tree tree_of(const std::filesystem::path& root, TreeCache* cache = nullptr);

/// The copies of `path` in a backup folder (`backup`/<stamp>/`path`, or "name (2).ext" and so
/// on where one connection backed the file up more than once), as SHA-256s.
std::vector<Hash32> backups_of(const std::filesystem::path& backup, const std::string& path);

}  // namespace velmora::bench::soak
