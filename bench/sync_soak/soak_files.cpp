/*
 * Reads, writes, hashes and labels file contents for the soak run, and changes files so that the
 * content each change replaced is known. Every content starts with a label line (`make_content`,
 * `label_of`) so hashes can be traced back to who wrote them. Saves go to a staged name first and
 * are swapped in with `renameat2`; deletes move the file aside before reading it, and `take_aside`
 * reads and then removes whatever ended up aside. `stamp_of` and `settled` let `tree_of` reuse
 * earlier reads through an optional cache.
 */
#include "sync_soak/soak_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>

#include "files/file_hash.hpp"

namespace velmora::bench::soak {

namespace fs = std::filesystem;

namespace {

// Tries a few times where a synchronisation removes or makes the folder meanwhile.
constexpr int change_attempts = 100;

// Truncates any existing file; the flush returns the stream, so a failed open or write shows as
// false.
bool write_whole(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out.flush());
}

// What a file moved aside holds; the file is removed afterwards.
Replaced take_aside(const fs::path& aside) {
  // An unreadable file leaves `before` empty, and a failed removal is ignored.
  Replaced replaced;
  if (auto content = read_whole(aside)) {
    replaced.before = hash_of(*content);
    replaced.before_label = label_of(*content);
  }
  std::error_code ignored;
  fs::remove(aside, ignored);
  return replaced;
}

// Loops over partial writes and retries on EINTR; a zero-byte write counts as failure so the loop
// cannot spin forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from the current offset to the end of the file, retrying on EINTR.
std::optional<std::string> read_fd(int fd) {
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The label is never cut: with label "ab" and size 5 the result is "ab\nxx", but a label longer
// than size gives a longer content.
std::string make_content(std::string_view label, std::size_t size) {
  std::string content(label);
  content += '\n';
  if (content.size() < size) content.append(size - content.size(), 'x');
  return content;
}

// Without a newline, `find` gives npos and the minimum keeps the first 80 bytes.
std::string label_of(std::string_view content) {
  return std::string(content.substr(0, std::min<std::size_t>(content.find('\n'), 80)));
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Hash32 hash_of(std::string_view content) {
  return hash_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

// Each attempt rewrites the staged file. An exchange failing with ENOENT means either the file or
// its folder is missing; the no-replace rename then either makes a new file or fails with EEXIST
// (a file appeared, so the exchange is tried again) or ENOENT (the folder vanished, so it is made
// again). After 100 such attempts it gives up.
std::optional<Replaced> save_exchanging(const fs::path& root, const std::string& path,
                                        std::string_view content, const std::string& temp) {
  const fs::path file = root / path, staged = root / temp;
  for (int attempt = 0; attempt < change_attempts; ++attempt) {
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    if (!write_whole(staged, content)) return std::nullopt;
    // In place of a file: the exchange leaves the replaced one under the staged name.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) {
      return take_aside(staged);
    }
    if (errno != ENOENT) return std::nullopt;
    // No file there (or no folder): a new file, unless one appeared meanwhile.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
      // A new file replaced nothing, so `before` stays empty.
      return Replaced{};
    }
    if (errno != EEXIST && errno != ENOENT) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Replaced> delete_taking(const fs::path& root, const std::string& path,
                                      const std::string& temp) {
  const fs::path aside = root / temp;
  // Moving the file aside first means the content read is exactly what was deleted, even if the
  // path is written again right away.
  if (::rename((root / path).c_str(), aside.c_str()) != 0) return std::nullopt;
  return take_aside(aside);
}

std::optional<Replaced> rename_taking(const fs::path& root, const std::string& from,
                                      const std::string& to) {
  std::error_code ignored;
  fs::create_directories((root / to).parent_path(), ignored);
  // Fails rather than overwrite when `to` already exists.
  if (::renameat2(AT_FDCWD, (root / from).c_str(), AT_FDCWD, (root / to).c_str(),
                  RENAME_NOREPLACE) != 0) {
    return std::nullopt;
  }
  // Nothing else touches the new name so soon: what it holds is what moved.
  Replaced moved;
  if (auto content = read_whole(root / to)) {
    moved.before = hash_of(*content);
    moved.before_label = label_of(*content);
  }
  return moved;
}

std::optional<Rewritten> rewrite_in_place(const fs::path& file, const RewriteWay& way) {
  // Refuses symlinks. The old content is read through the same descriptor, which leaves the offset
  // at the end, hence the seek back to 0 after truncating.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat before {};
  auto old = read_fd(fd);
  if (!old || ::fstat(fd, &before) != 0 || ::ftruncate(fd, 0) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // No new content means the old bytes are written back; a piece of 0 means one single write. The
  // pause follows every piece, the last one included.
  const std::string_view content = way.content ? std::string_view(*way.content) : *old;
  const std::size_t piece = way.piece == 0 ? content.size() : way.piece;
  bool wrote = true;
  for (std::size_t at = 0; wrote && at < content.size(); at += piece) {
    wrote = write_all(fd, content.substr(at, piece));
    if (way.pause.count() > 0) std::this_thread::sleep_for(way.pause);
  }
  if (wrote && way.keep_time) {
    // Puts back the access and modification times; the change time still moves.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    (void)::futimens(fd, times);
  }
  struct stat after {
  }, there{};
  // Landed only when the path still names the inode that was written, so a rename over the file
  // during the rewrite gives false.
  const bool landed = ::fstat(fd, &after) == 0 && ::stat(file.c_str(), &there) == 0 &&
                      after.st_ino == there.st_ino && after.st_dev == there.st_dev;
  ::close(fd);
  if (!wrote) return std::nullopt;
  return Rewritten{Replaced{hash_of(*old), label_of(*old)}, landed};
}

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  // Device, inode, size, and modification and change times in nanoseconds; two reads of the same
  // unchanged file give equal stamps.
  return FileStamp{static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino),
                   static_cast<std::uint64_t>(status.st_size),
                   status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec,
                   status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec};
}

// Uses the real-time clock because file times are wall-clock times. A file changed at 10.2 s is
// settled from just after 11.2 s.
bool settled(const FileStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec - stamp.changed_ns > 1000000000LL;
}

bool overwrite_in_place(const fs::path& file, std::string_view content, std::size_t piece,
                        std::chrono::milliseconds pause) {
  // Truncates at open and never reads the old content, unlike `rewrite_in_place`; a failed write
  // makes the result false.
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool wrote = true;
  for (std::size_t at = 0; wrote && at < content.size(); at += piece) {
    wrote = write_all(fd, content.substr(at, piece));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  struct stat after {
  }, there{};
  const bool landed = wrote && ::fstat(fd, &after) == 0 && ::stat(file.c_str(), &there) == 0 &&
                      after.st_ino == there.st_ino && after.st_dev == there.st_dev;
  ::close(fd);
  return landed;
}

// Skips names starting with a dot, without descending into such folders, and keeps only regular
// files, keyed by their path relative to `root`. With a cache, a file whose stamp equals its
// cached stamp is taken from the cache unread; the cache is keyed by full path.
Tree tree_of(const fs::path& root, TreeCache* cache) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).generic_string();
    std::optional<FileStamp> stamp;
    if (cache) stamp = stamp_of(it->path());
    if (stamp) {
      auto known = cache->files.find(it->path().string());
      if (known != cache->files.end() && known->second.first == *stamp) {
        tree[rel] = known->second.second;
        continue;
      }
    }
    auto content = read_whole(it->path());
    if (!content) continue;
    TreeFile file{hash_of(*content), label_of(*content)};
    // Only a file that was already settled before the read is taken as read.
    if (stamp && stamp_of(it->path()) == stamp && settled(*stamp)) {
      cache->files[it->path().string()] = {*stamp, file};
    }
    tree[rel] = std::move(file);
  }
  return tree;
}

// Each entry of `backup` is taken as a folder holding copies under the file's relative folder. For
// "notes/a.txt" it hashes `notes/a.txt` and numbered copies such as `notes/a (2).txt` in every
// such folder; folders that can't be listed add nothing.
std::vector<Hash32> backups_of(const fs::path& backup, const std::string& path) {
  std::vector<Hash32> copies;
  const fs::path rel(path);
  const std::string stem = rel.stem().string(), extension = rel.extension().string();
  std::error_code ec;
  for (const auto& stamp : fs::directory_iterator(backup, ec)) {
    std::error_code listed;
    for (const auto& entry : fs::directory_iterator(stamp.path() / rel.parent_path(), listed)) {
      const std::string name = entry.path().filename().string();
      const bool numbered = name.starts_with(stem + " (") && name.ends_with(")" + extension);
      if (name != rel.filename().string() && !numbered) continue;
      if (auto content = read_whole(entry.path())) copies.push_back(hash_of(*content));
    }
  }
  return copies;
}

}  // namespace velmora::bench::soak
