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

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           bool force_owner_only) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (force_owner_only && ::fchmod(fd, 0600) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace

std::error_code write_owner_only_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) {
  return write_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, true);
}

std::error_code write_owner_only_file(const std::filesystem::path& path, std::string_view text) {
  return write_file(path, text, true);
}

std::error_code write_private_new_file(const std::filesystem::path& path, std::string_view text) {
  return write_file(path, text, false);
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
