#pragma once
// A nearly full disk for tests: a small file system mounted on a folder and filled up by a
// hidden file, which the synchronisation never shares. Only a process that may mount file
// systems (root) gets one; a test that needs it is skipped elsewhere.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::testing {

class FullDisk {
 public:
  FullDisk() = default;
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }

  /// Mounts an empty file system of `kib` KiB on `at` (made when missing); false when this
  /// process can't.
  bool mount(const std::filesystem::path& at, std::size_t kib) {
    std::error_code ignored;
    std::filesystem::create_directories(at, ignored);
    const std::string size = "size=" + std::to_string(kib) + "k";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0) return false;
    at_ = at;
    mounted_ = true;
    return true;
  }

  /// Fills the file system up but for about `room` bytes; false when it can't.
  bool fill(std::size_t room = 0) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'f');
    off_t written = 0;
    ssize_t n = 0;
    while ((n = ::write(fd, block.data(), block.size())) > 0) written += n;
    const bool full = n < 0 && errno == ENOSPC;
    const off_t keep = written > static_cast<off_t>(room) ? written - static_cast<off_t>(room) : 0;
    const bool cut = ::ftruncate(fd, keep) == 0;
    ::close(fd);
    return full && cut;
  }

  /// Deletes the filler: room for everything.
  void make_room() {
    std::error_code ignored;
    std::filesystem::remove(filler(), ignored);
  }

 private:
  std::filesystem::path filler() const { return at_ / ".filler"; }

  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace velmora::testing
