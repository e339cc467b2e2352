/*
 * Creates a file inside a project folder by opening the folder chain and then making the file at
 * the last folder, appends data to it, and deletes it again by the path recorded at creation.
 * ScopedWrittenFile holds one such file and discards it when dropped or overwritten unless
 * release() hands it out first. remove_written_files lists one folder and deletes the regular
 * files whose names a predicate accepts, stopping quietly at any failure.
 */
#include "files/written_file.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "files/path_rules.hpp"

namespace velmora {

Result<WrittenFile, FileError> create_written_file(const std::filesystem::path& root,
                                                   std::string_view folder_rel,
                                                   std::string_view name) {
  const std::string file_name(name);
  // The name must be a single path component: a slash is refused even where the path rules would
  // accept it.
  if (!is_valid_rel_path(folder_rel) || !is_valid_rel_path(name) ||
      file_name.find('/') != std::string::npos) {
    return unexpected(file_refusal(FileErrorKind::not_shareable));
  }
  auto chain = platform::open_folder_chain(root, platform::split_rel_path(folder_rel), true);
  if (!chain) return unexpected(chain.error());
  auto fd = platform::create_file_at(chain->parent(), file_name, platform::CreateMode::replace);
  if (!fd) return unexpected(fd.error());
  // The recorded path is built from root and folder_rel, and discard_written_file later deletes by
  // it.
  return WrittenFile{std::move(*fd), project_path(root, folder_rel) / file_name};
}

Result<void, FileError> append_written_file(WrittenFile& file, std::span<const std::uint8_t> data) {
  return platform::write_all(file.fd.get(), data);
}

void discard_written_file(WrittenFile& file) {
  file.fd = platform::UniqueFd();
  // A released or default WrittenFile has an empty path, so nothing is removed.
  if (file.path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file.path, ignored);
}

ScopedWrittenFile& ScopedWrittenFile::operator=(ScopedWrittenFile&& other) noexcept {
  if (this != &other) {
    // The file held now is discarded before the other's is taken over.
    discard_written_file(file_);
    file_ = other.release();
  }
  return *this;
}

WrittenFile ScopedWrittenFile::release() {
  return std::exchange(file_, WrittenFile{});
}

void remove_written_files(const std::filesystem::path& root, std::string_view folder_rel,
                          std::string_view prefix, std::string_view keep_prefix) {
  remove_written_files(root, folder_rel, [&](std::string_view name) {
    // With prefix "tmp-" and keep_prefix "tmp-keep", "tmp-1" is deleted and "tmp-keep1" stays.
    return name.starts_with(prefix) && !name.starts_with(keep_prefix);
  });
}

void remove_written_files(const std::filesystem::path& root, std::string_view folder_rel,
                          const std::function<bool(std::string_view name)>& matches) {
  if (!is_valid_rel_path(folder_rel)) return;
  // Here missing folders are not made, so a missing folder ends the call without deleting
  // anything.
  auto chain = platform::open_folder_chain(root, platform::split_rel_path(folder_rel), false);
  if (!chain) return;
  auto listed = platform::open_folder_at(chain->parent(), ".");
  if (!listed) return;
  platform::FolderListing listing(std::move(*listed));
  while (auto name = listing.next()) {
    if (!matches(*name)) continue;
    // Only regular files are removed: links and folders are skipped, and a failed status or
    // removal is ignored.
    auto status = platform::entry_status_at(listing.fd(), *name);
    if (status && status->kind == platform::EntryKind::regular) {
      (void)platform::remove_file_at(listing.fd(), *name);
    }
  }
}

}  // namespace velmora
