/*
 * Keeps one file-sync memory per host key and project root on disk, under a name hashed from both.
 * Loading gives none for a missing, oversized or unreadable file before decoding. Saving writes
 * the file owner-only, or removes the old one when that can't be done.
 */
#include "net/file_memory.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "filesync/memory.hpp"
#include "crypto/secrets.hpp"
#include "platform/no_follow.hpp"
#include "platform/secure_file.hpp"

namespace velmora {

std::filesystem::path file_memory_path(const std::filesystem::path& folder, const Key32& host_key,
                                       const std::filesystem::path& root) {
  // The name stands for both: a folder's path may be long and hold any byte.
  Bytes both(host_key.begin(), host_key.end());
  // The root's native text goes after the key's bytes, so the same folder under another host gets
  // another name.
  const auto& text = root.native();
  both.insert(both.end(), text.begin(), text.end());
  const Hash32 name = hash_bytes(both);
  // Only the first 16 hash bytes are kept: 32 hex characters before ".memory".
  return folder / (to_hex(ByteSpan(name).first(16)) + ".memory");
}

std::optional<FileSyncMemory> load_file_memory(const std::filesystem::path& folder,
                                               const Key32& host_key,
                                               const std::filesystem::path& root) {
  const auto path = file_memory_path(folder, host_key, root);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before reading, so an oversized file is never loaded; a missing file also
  // shows up in ec.
  if (ec || size > max_file_memory_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A complete read sets only eof and fail, not bad, so only a real read error stops here.
  if (in.bad()) return std::nullopt;
  return decode_file_memory(bytes, host_key, root);
}

void save_file_memory(const std::filesystem::path& folder, const Key32& host_key,
                      const std::filesystem::path& root, const FileSyncMemory& memory) {
  const auto path = file_memory_path(folder, host_key, root);
  const Bytes bytes = encode_file_memory(host_key, root, memory);
  // Downloads put in place since the last save count as agreed in this memory: on disk first.
  (void)platform::sync_volume(root);
  std::error_code ec = platform::create_owner_only_dirs(folder);
  // An encoding over the limit is not written and falls through to removal, just as a failed write
  // does.
  if (!ec && bytes.size() <= max_file_memory_bytes) {
    ec = platform::write_owner_only_file(path, bytes);
    if (!ec) return;
  }
  // Errors from remove go into ec and are ignored, so a file that was never there is not a
  // problem.
  std::filesystem::remove(path, ec);
}

}  // namespace velmora
