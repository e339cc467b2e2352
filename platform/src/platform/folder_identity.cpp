/*
 * Reads a folder's device and inode through stat, following links, and reads the kernel's boot id
 * from procfs, keeping it only when it is a short printable line.
 */
#include "platform/folder_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace velmora::platform {

Result<FolderIdentity, FileError> folder_identity(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return unexpected(os_file_error(errno));
  // Something that exists but isn't a folder is reported as ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return unexpected(os_file_error(ENOTDIR));
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string> boot_id() {
  // A UUID in its text form: 36 characters.
  constexpr std::size_t max_boot_id_chars = 64;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(in, id) || id.empty() || id.size() > max_boot_id_chars) return std::nullopt;
  for (char c : id) {
    // A single space, control character or non-ASCII byte rejects the whole id.
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  return id;
}

}  // namespace velmora::platform
