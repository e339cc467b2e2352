#include "files/written_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "files/path_rules.hpp"

namespace velmora {

Result<WrittenFile, FileError> create_written_file(const std::filesystem::path& root,
                                                   std::string_view folder_rel,
                                                   std::string_view name) {
  const std::string file_name(name);
  if (!is_valid_rel_path(folder_rel) || !is_valid_rel_path(name) ||
      file_name.find('/') != std::string::npos) {
    return unexpected(file_refusal(FileErrorKind::not_shareable));
  }
  auto chain = open_folder_chain(root, split_rel_path(folder_rel), true);
  if (!chain) return unexpected(chain.error());
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(chain->parent(), file_name.c_str(), flags, 0666);
  if (fd < 0) return unexpected(open_failure(chain->parent(), file_name, errno));
  WrittenFile file{UniqueFd(fd), project_path(root, folder_rel) / file_name};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(os_file_error(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(file_refusal(FileErrorKind::not_regular_file));
  return file;
}

Result<void, FileError> append_written_file(WrittenFile& file, std::span<const std::uint8_t> data) {
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t wrote = ::write(file.fd.get(), next, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return unexpected(os_file_error(errno));
    next += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return {};
}

void discard_written_file(WrittenFile& file) {
  file.fd = UniqueFd();
  if (file.path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file.path, ignored);
}

}  // namespace velmora
