#include "platform/secure_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes in place; a file it creates is readable by its owner only, an existing one keeps its
// rights.
std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

// Opens the temporary file `replace_file` writes: the given name (created or emptied, and made
// owner-only whatever rights it had), or else a fresh unique one beside `path`.
int open_temporary(const std::filesystem::path& path, const std::filesystem::path* given,
                   std::string& temp) {
  if (!given) {
    temp = path.string() + ".XXXXXX";
    return ::mkostemp(temp.data(), O_CLOEXEC);  // created readable by its owner only
  }
  temp = given->string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes the entries of the folder holding `path` last through a power loss: a rename is in the
// folder, not in the file, so until the folder is synced an older file can come back.
std::error_code sync_folder_of(const std::filesystem::path& path) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

// Writes an owner-only temporary file beside `path` and renames it over `path`, so that a crash
// or a full disk leaves either the old contents or the new ones, never a cut file; the file, and
// then its folder, are synced, so that a power loss doesn't bring back the old ones either.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             const std::filesystem::path* given_temp = nullptr) {
  std::string temp;
  int fd = open_temporary(path, given_temp, temp);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes.data(), bytes.size());
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  return sync_folder_of(path);
}

}  // namespace

std::error_code write_owner_only_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) {
  return replace_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::error_code write_owner_only_file(const std::filesystem::path& path, std::string_view text) {
  return replace_file(path, text);
}

std::error_code write_owner_only_file(const std::filesystem::path& path, std::string_view text,
                                      const std::filesystem::path& temp) {
  return replace_file(path, text, &temp);
}

std::error_code write_private_new_file(const std::filesystem::path& path, std::string_view text) {
  return write_in_place(path, text);
}

std::error_code create_owner_only_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent_ec = create_owner_only_dirs(dir.parent_path())) return parent_ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  if (!std::filesystem::is_directory(dir, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace velmora::platform
