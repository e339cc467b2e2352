#pragma once
// SHA-256 of a file's content, streamed through one fixed buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "proto/records.hpp"

struct evp_md_ctx_st;

namespace velmora {

/// A SHA-256 digest of a file's content.
using FileHash = Hash32;

/// Size of the one buffer a file is read through while it is hashed (256 KiB).
inline constexpr std::size_t hash_buffer_bytes = 262144;

/// The SHA-256 of a regular file's content; a symbolic link as the last component, a FIFO,
/// socket, device or folder is refused without reading, and a read error ends the hashing.
Result<FileHash, FileError> hash_file(const std::filesystem::path& file);

/// The SHA-256 of the rest of an open file, read through `buffer` (any non-zero size).
Result<FileHash, FileError> hash_open_file(int fd, std::span<std::uint8_t> buffer);

/// The SHA-256 of bytes held in memory.
FileHash hash_bytes(std::span<const std::uint8_t> bytes);

/// A SHA-256 fed piece by piece, for content that arrives or is read in pieces.
class Sha256 {
 public:
  Sha256();
  /// Adds the next bytes of the content.
  void update(std::span<const std::uint8_t> bytes);
  /// The digest of everything added; the hasher then starts over empty.
  FileHash finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace velmora
