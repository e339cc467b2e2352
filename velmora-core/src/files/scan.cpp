#include "files/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "files/folder_chain.hpp"
#include "files/path_rules.hpp"
#include "files/project_file.hpp"
#include "files/utf8.hpp"

namespace velmora {
namespace {

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirClose>;

// A folder being listed; the walk holds one per level of depth, never one per waiting folder.
struct Level {
  DirStream dir;
  std::string prefix;
};

DirStream open_dir(int fd) {
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return DirStream(dir);
}

struct Scan {
  ScanCache& cache;
  ScanResult result;
  std::vector<std::uint8_t> buffer;  // allocated at the first file that needs hashing
};

void take_file(Scan& scan, int folder, const char* name, std::string rel, const struct stat& seen) {
  auto size = static_cast<std::uint64_t>(seen.st_size);
  if (size > max_shared_file_bytes || !is_shareable_path(rel)) return;
  auto modified = file_time_of(seen);
  auto cached = scan.cache.find(rel);
  if (cached != scan.cache.end() && cached->second.size == size &&
      cached->second.modified == modified) {
    scan.result.emplace(std::move(rel), cached->second);
    return;
  }
  struct stat st {};
  auto fd = open_regular_at(folder, name, st);
  if (!fd || static_cast<std::uint64_t>(st.st_size) > max_shared_file_bytes) return;
  if (scan.buffer.empty()) scan.buffer.resize(hash_buffer_bytes);
  auto hash = hash_open_file(fd->get(), scan.buffer);
  if (!hash) return;
  ScanCacheEntry entry{static_cast<std::uint64_t>(st.st_size), file_time_of(st), *hash};
  scan.cache[rel] = entry;
  scan.result.emplace(std::move(rel), entry);
}

// Looks at one entry of the folder on top of the stack; may push a subfolder.
void visit_entry(Scan& scan, std::vector<Level>& stack, const char* name) {
  std::string_view name_view(name);
  if (name_view.empty() || name_view.front() == '.' || !is_valid_utf8(name_view)) return;
  int folder = ::dirfd(stack.back().dir.get());
  std::string rel = stack.back().prefix.empty()
                        ? std::string(name_view)
                        : stack.back().prefix + "/" + std::string(name_view);
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (!is_shareable_path(rel + "/x")) return;
    auto dir = open_dir(open_folder_at(folder, name));
    if (dir) stack.push_back(Level{std::move(dir), std::move(rel)});
  } else if (S_ISREG(st.st_mode)) {
    take_file(scan, folder, name, std::move(rel), st);
  }
  // Links, FIFOs, sockets and devices are never followed nor opened.
}

}  // namespace

ScanResult scan_project(ScanCache& cache, const std::filesystem::path& root) {
  Scan scan{cache, {}, {}};
  std::vector<Level> stack;
  auto root_fd = open_root_folder(root);
  if (!root_fd) {
    cache.clear();
    return {};
  }
  if (auto dir = open_dir(root_fd->release())) stack.push_back(Level{std::move(dir), ""});
  while (!stack.empty()) {
    dirent* entry = ::readdir(stack.back().dir.get());
    if (entry == nullptr) {
      stack.pop_back();
      continue;
    }
    visit_entry(scan, stack, entry->d_name);
  }
  std::erase_if(cache, [&](const auto& item) { return !scan.result.contains(item.first); });
  return std::move(scan.result);
}

Result<void, FileError> record_file(ScanCache& cache, const std::filesystem::path& root,
                                    std::string_view rel, const FileHash& hash) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  struct stat st {};
  auto regular = stat_regular_at(at->parent(), at->name, st);
  if (!regular) return regular;
  cache[std::string(rel)] = {static_cast<std::uint64_t>(st.st_size), file_time_of(st), hash};
  return {};
}

std::optional<ScanCacheEntry> project_file_state(ScanCache& cache,
                                                 const std::filesystem::path& root,
                                                 std::string_view rel) {
  auto file = open_project_file(root, rel);
  if (!file) return std::nullopt;
  auto cached = cache.find(std::string(rel));
  if (cached != cache.end() && cached->second.size == file->size &&
      cached->second.modified == file->modified) {
    return cached->second;
  }
  std::vector<std::uint8_t> buffer(hash_buffer_bytes);
  auto hash = hash_open_file(file->fd.get(), buffer);
  if (!hash) return std::nullopt;
  ScanCacheEntry entry{file->size, file->modified, *hash};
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
