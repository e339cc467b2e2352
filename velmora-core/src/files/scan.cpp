#include "files/scan.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "files/path_rules.hpp"
#include "files/project_file.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

using platform::EntryKind;
using platform::FolderListing;

// A folder or regular file found in a folder, as it was when the folder was read.
struct Entry {
  std::string name;
  platform::EntryStatus status;
};

// Whether `a`'s path sorts before `b`'s, for two entries of one folder: a folder's path goes on
// with a '/' after its name, so "a-b" comes before the folder "a" and "a.txt" before "a/x".
bool walks_before(const Entry& a, const Entry& b) {
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (int order = a.name.compare(0, common, b.name, 0, common); order != 0) return order < 0;
  auto byte_after = [common](const Entry& e) -> int {
    if (common < e.name.size()) return static_cast<unsigned char>(e.name[common]);
    return e.status.kind == EntryKind::folder ? '/' : -1;
  };
  return byte_after(a) < byte_after(b);
}

// A folder being walked: its entries read and sorted, so that the walk meets files in the order
// of their paths. The walk holds one per level of depth, never one per waiting folder.
struct Level {
  FolderListing listing;  // kept for its descriptor, which the entries are opened through
  std::string prefix;     // the folder's path and a '/', empty for the root
  std::vector<Entry> entries;
  std::size_t next = 0;
};

struct Scan {
  ScanCache& cache;
  // The first cache entry the walk hasn't reached: both go in path order, so each file's entry
  // is here or nowhere, and the entries passed over are files that weren't found.
  ScanCache::iterator cursor;
  ScanResult result;
  std::vector<std::uint8_t> buffer;              // allocated at the first file that needs hashing
  std::vector<LeftOutFile>* left_out = nullptr;  // where the caller wants them listed
};

// Lists the regular file or folder `name` of `folder`, whose name isn't UTF-8, as left out; such
// a folder isn't walked, so it is named once instead of each file in it.
void list_unreadable_name(Scan& scan, int folder, std::string_view prefix,
                          const std::string& name) {
  if (!scan.left_out) return;
  auto status = platform::entry_status_at(folder, name);
  if (!status || (status->kind != EntryKind::regular && status->kind != EntryKind::folder)) return;
  scan.left_out->push_back(LeftOutFile{std::string(prefix) + name, PathFault::not_utf8});
}

// Lists the folder `rel`, which isn't walked, as left out when its name breaks the path rules or
// the paths of its files would be too long: named once, instead of each file in it. The plugin's
// own folder is left out on purpose.
void list_unwalked_folder(Scan& scan, const std::string& rel) {
  if (!scan.left_out) return;
  auto fault = rel_path_fault(rel);
  if (!fault && rel.size() + 2 > max_rel_path_bytes) fault = PathFault::bad_length;
  if (fault) scan.left_out->push_back(LeftOutFile{rel, fault});
}

// Lists the file `rel` of `size` bytes, which isn't taken, as left out when its name breaks the
// path rules or it is too large; a ".tmp" file is left out on purpose.
void list_left_out(Scan& scan, const std::string& rel, std::uint64_t size) {
  if (!scan.left_out) return;
  if (auto fault = rel_path_fault(rel)) {
    scan.left_out->push_back(LeftOutFile{rel, fault});
  } else if (size > max_shared_file_bytes && is_shareable_path(rel)) {
    scan.left_out->push_back(LeftOutFile{rel, std::nullopt});
  }
}

// The regular files and folders of `listing` in path order; hidden names, names that aren't
// UTF-8, links, FIFOs, sockets and devices are left out (and never followed nor opened).
std::vector<Entry> read_folder(Scan& scan, FolderListing& listing, std::string_view prefix) {
  std::vector<Entry> entries;
  const int folder = listing.fd();
  while (auto name = listing.next()) {
    if (name->empty() || name->front() == '.') continue;
    if (!is_valid_utf8(*name)) {
      list_unreadable_name(scan, folder, prefix, *name);
      continue;
    }
    auto status = platform::entry_status_at(folder, *name);
    if (!status || (status->kind != EntryKind::folder && status->kind != EntryKind::regular)) {
      continue;
    }
    entries.push_back(Entry{std::move(*name), *status});
  }
  std::sort(entries.begin(), entries.end(), walks_before);
  return entries;
}

// Moves the cursor up to `rel`, dropping the entries of files passed over; the cached entry of
// `rel`, or none.
std::optional<ScanCache::iterator> reach_cache_entry(Scan& scan, const std::string& rel) {
  while (scan.cursor != scan.cache.end()) {
    const int order = scan.cursor->first.compare(rel);
    if (order == 0) return scan.cursor;
    if (order > 0) break;
    scan.cursor = scan.cache.erase(scan.cursor);
  }
  return std::nullopt;
}

void take_file(Scan& scan, int folder, const Entry& entry, std::string rel) {
  const auto cached = reach_cache_entry(scan, rel);
  const platform::EntryStatus& seen = entry.status;
  // Whatever doesn't end in the result leaves the cache too.
  auto leave_out = [&] {
    if (cached) scan.cursor = scan.cache.erase(*cached);
  };
  if (seen.size > max_shared_file_bytes || !is_shareable_path(rel)) {
    list_left_out(scan, rel, seen.size);
    return leave_out();
  }
  if (cached && still_holds((*cached)->second, seen)) {
    scan.result.emplace_hint(scan.result.end(), std::move(rel), (*cached)->second);
    ++scan.cursor;
    return;
  }
  auto file = platform::open_regular_at(folder, entry.name);
  if (!file || file->status.size > max_shared_file_bytes) return leave_out();
  if (scan.buffer.empty()) scan.buffer.resize(hash_buffer_bytes);
  auto hash = hash_open_file(file->fd.get(), scan.buffer);
  if (!hash) return leave_out();
  const ScanCacheEntry state = cache_entry_of(file->status, *hash);
  if (cached) {
    (*cached)->second = state;
    ++scan.cursor;
  } else {
    scan.cache.emplace_hint(scan.cursor, rel, state);
  }
  scan.result.emplace_hint(scan.result.end(), std::move(rel), state);
}

// Takes the next entry of the folder on top of the stack; may push a subfolder.
void visit_entry(Scan& scan, std::vector<Level>& stack) {
  Level& level = stack.back();
  const Entry& entry = level.entries[level.next++];
  std::string rel;
  rel.reserve(level.prefix.size() + entry.name.size() + 2);
  rel.append(level.prefix).append(entry.name);
  if (entry.status.kind == EntryKind::regular) {
    take_file(scan, level.listing.fd(), entry, std::move(rel));
    return;
  }
  rel.push_back('/');
  rel.push_back('x');
  if (!is_shareable_path(rel)) {
    rel.resize(rel.size() - 2);
    return list_unwalked_folder(scan, rel);
  }
  rel.pop_back();
  auto opened = platform::open_folder_at(level.listing.fd(), entry.name);
  if (!opened) return;
  FolderListing listing(std::move(*opened));
  auto entries = read_folder(scan, listing, rel);
  stack.push_back(Level{std::move(listing), std::move(rel), std::move(entries)});
}

}  // namespace

ScanResult scan_project(ScanCache& cache, const std::filesystem::path& root,
                        std::vector<LeftOutFile>* left_out) {
  Scan scan{cache, cache.begin(), {}, {}, left_out};
  auto root_fd = platform::open_root_folder(root);
  if (!root_fd) {
    cache.clear();
    return {};
  }
  std::vector<Level> stack;
  FolderListing listing(std::move(*root_fd));
  auto entries = read_folder(scan, listing, "");
  stack.push_back(Level{std::move(listing), "", std::move(entries)});
  while (!stack.empty()) {
    if (stack.back().next == stack.back().entries.size()) {
      stack.pop_back();
      continue;
    }
    visit_entry(scan, stack);
  }
  cache.erase(scan.cursor, cache.end());
  return std::move(scan.result);
}

Result<void, FileError> record_file(ScanCache& cache, const std::filesystem::path& root,
                                    std::string_view rel, const FileHash& hash) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  auto regular = platform::regular_status_at(at->parent(), at->name);
  if (!regular) return unexpected(regular.error());
  cache[std::string(rel)] = cache_entry_of(*regular, hash);
  return {};
}

std::optional<ScanCacheEntry> project_file_state(ScanCache& cache,
                                                 const std::filesystem::path& root,
                                                 std::string_view rel) {
  if (!is_shareable_path(rel)) return std::nullopt;
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return std::nullopt;
  return project_file_state_at(cache, at->parent(), at->name, rel);
}

std::optional<ScanCacheEntry> project_file_state_at(ScanCache& cache, int folder,
                                                    const std::string& name, std::string_view rel) {
  auto file = platform::open_regular_at(folder, name);
  if (!file) return std::nullopt;
  auto cached = cache.find(rel);
  if (cached != cache.end() && still_holds(cached->second, file->status)) return cached->second;
  std::vector<std::uint8_t> buffer(hash_buffer_bytes);
  auto hash = hash_open_file(file->fd.get(), buffer);
  if (!hash) return std::nullopt;
  const ScanCacheEntry entry = cache_entry_of(file->status, *hash);
  cache[std::string(rel)] = entry;
  return entry;
}

ScanCacheEntry cache_entry_of(const platform::EntryStatus& status, const FileHash& hash) {
  return ScanCacheEntry{status.size, status.modified, hash, status.file_id, status.changed};
}

bool still_holds(const ScanCacheEntry& cached, const platform::EntryStatus& status) {
  return cached.size == status.size && cached.modified == status.modified &&
         cached.file_id == status.file_id && cached.changed == status.changed;
}

Manifest manifest_of(const ScanResult& scan) {
  Manifest out;
  for (const auto& [path, state] : scan) {
    out.emplace_hint(out.end(), path, FileEntry{path, state.size, state.hash});
  }
  return out;
}

std::uint64_t current_file_time() {
  using namespace std::chrono;
  auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  constexpr std::int64_t offset_100ns = 11644473600LL * 10'000'000LL;
  return static_cast<std::uint64_t>(since_1970 / 100 + offset_100ns);
}

}  // namespace velmora
