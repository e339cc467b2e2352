#include "files/scan.hpp"

#include <chrono>
#include <vector>

#include "base/utf8.hpp"
#include "files/path_rules.hpp"
#include "files/project_file.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

using platform::EntryKind;
using platform::FolderListing;

// A folder being listed; the walk holds one per level of depth, never one per waiting folder.
struct Level {
  FolderListing listing;
  std::string prefix;
};

struct Scan {
  ScanCache& cache;
  ScanResult result;
  std::vector<std::uint8_t> buffer;  // allocated at the first file that needs hashing
};

void take_file(Scan& scan, int folder, const std::string& name, std::string rel,
               const platform::EntryStatus& seen) {
  if (seen.size > max_shared_file_bytes || !is_shareable_path(rel)) return;
  auto cached = scan.cache.find(rel);
  if (cached != scan.cache.end() && cached->second.size == seen.size &&
      cached->second.modified == seen.modified) {
    scan.result.emplace(std::move(rel), cached->second);
    return;
  }
  auto file = platform::open_regular_at(folder, name);
  if (!file || file->status.size > max_shared_file_bytes) return;
  if (scan.buffer.empty()) scan.buffer.resize(hash_buffer_bytes);
  auto hash = hash_open_file(file->fd.get(), scan.buffer);
  if (!hash) return;
  ScanCacheEntry entry{file->status.size, file->status.modified, *hash};
  scan.cache[rel] = entry;
  scan.result.emplace(std::move(rel), entry);
}

// Looks at one entry of the folder on top of the stack; may push a subfolder.
void visit_entry(Scan& scan, std::vector<Level>& stack, const std::string& name) {
  if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) return;
  const int folder = stack.back().listing.fd();
  std::string rel = stack.back().prefix.empty() ? name : stack.back().prefix + "/" + name;
  auto status = platform::entry_status_at(folder, name);
  if (!status) return;
  if (status->kind == EntryKind::folder) {
    if (!is_shareable_path(rel + "/x")) return;
    auto opened = platform::open_folder_at(folder, name);
    if (opened) stack.push_back(Level{FolderListing(std::move(*opened)), std::move(rel)});
  } else if (status->kind == EntryKind::regular) {
    take_file(scan, folder, name, std::move(rel), *status);
  }
  // Links, FIFOs, sockets and devices are never followed nor opened.
}

}  // namespace

ScanResult scan_project(ScanCache& cache, const std::filesystem::path& root) {
  Scan scan{cache, {}, {}};
  std::vector<Level> stack;
  auto root_fd = platform::open_root_folder(root);
  if (!root_fd) {
    cache.clear();
    return {};
  }
  stack.push_back(Level{FolderListing(std::move(*root_fd)), ""});
  while (!stack.empty()) {
    auto name = stack.back().listing.next();
    if (!name) {
      stack.pop_back();
      continue;
    }
    visit_entry(scan, stack, *name);
  }
  std::erase_if(cache, [&](const auto& item) { return !scan.result.contains(item.first); });
  return std::move(scan.result);
}

Result<void, FileError> record_file(ScanCache& cache, const std::filesystem::path& root,
                                    std::string_view rel, const FileHash& hash) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  auto regular = platform::regular_status_at(at->parent(), at->name);
  if (!regular) return unexpected(regular.error());
  cache[std::string(rel)] = {regular->size, regular->modified, hash};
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
  auto cached = cache.find(std::string(rel));
  if (cached != cache.end() && cached->second.size == file->status.size &&
      cached->second.modified == file->status.modified) {
    return cached->second;
  }
  std::vector<std::uint8_t> buffer(hash_buffer_bytes);
  auto hash = hash_open_file(file->fd.get(), buffer);
  if (!hash) return std::nullopt;
  ScanCacheEntry entry{file->status.size, file->status.modified, *hash};
  cache[std::string(rel)] = entry;
  return entry;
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
