/*
 * Finds and keeps the host's files under the per-user folder. Every path comes from
 * host_config_dir, and session files sit in a "sessions" subfolder named by a hash of the project
 * text, so the same project finds the same file on every run. Reads go through read_small_file,
 * which caps their size. A file that is missing, too large or malformed is replaced by freshly
 * made content, which is written owner-only before it is returned.
 */
#include "host/host_files.hpp"

#include <cstring>
#include <fstream>

#include "platform/config_dir.hpp"
#include "platform/secure_file.hpp"

namespace velmora {

Result<std::filesystem::path, HostError> host_config_dir() {
  auto dir = platform::config_dir();
  // An error with an empty folder means there is no per-user folder at all; an error with a folder
  // means it exists in principle but couldn't be created.
  if (!dir && dir.error().folder.empty()) return unexpected(HostError{"no config folder", {}});
  if (!dir)
    return unexpected(host_error("creating " + dir.error().folder.string(), dir.error().cause));
  return *dir;
}

std::string project_key(std::string_view project) {
  auto digest =
      sha256({ByteSpan(reinterpret_cast<const std::uint8_t*>(project.data()), project.size())});
  // Only the first 8 bytes of the digest are kept, so two different project texts can in principle
  // share a key.
  return to_hex(ByteSpan(digest).first(8));
}

Result<std::filesystem::path, HostError> session_file_path(std::string_view project,
                                                           std::string_view extension) {
  auto dir = host_config_dir();
  if (!dir) return unexpected(dir.error());
  auto sessions = *dir / "sessions";
  // The folder may already exist, so only a returned error code stops the call.
  if (auto ec = platform::create_owner_only_dirs(sessions)) {
    return unexpected(host_error("creating " + sessions.string(), ec));
  }
  return sessions / (project_key(project) + "." + std::string(extension));
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is read, so an oversize file can be told apart from one of
  // exactly `limit` bytes: with limit 32, a 33-byte read gives none.
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read at end of file sets only eof and fail, not bad, so files smaller than the buffer
  // still succeed.
  if (in.bad()) return std::nullopt;
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > limit) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

Result<HostKeypair, HostError> load_or_create_host_key(const std::filesystem::path& dir) {
  auto path = dir / "host_key.bin";
  if (auto bytes = read_small_file(path, host_keypair_file_bytes)) {
    // A pair whose halves don't belong together could never complete a handshake.
    auto pair = host_keypair_from_bytes(
        ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (pair) return *pair;
  }
  // Reached for a missing file, a file of the wrong size, or a pair that doesn't belong together;
  // the new pair overwrites the file, so the host's public key and its fingerprint change.
  auto pair = generate_host_keypair();
  if (auto ec = platform::write_owner_only_file(path, host_keypair_to_bytes(pair))) {
    return unexpected(host_error("saving " + path.string(), ec));
  }
  return pair;
}

Result<Key32, HostError> load_or_create_session_secret(std::string_view project, bool fresh) {
  auto path = session_file_path(project, "secret");
  if (!path) return unexpected(path.error());
  // With `fresh` the old file is never read, so the secret is always replaced and links made with
  // it stop working.
  if (!fresh) {
    if (auto bytes = read_small_file(*path, 32); bytes && bytes->size() == 32) {
      Key32 secret{};
      std::memcpy(secret.data(), bytes->data(), 32);
      return secret;
    }
  }
  // On a failed write the new secret is dropped and only the error is returned, so the caller
  // keeps whatever secret it had.
  auto secret = random_bytes_32();
  if (auto ec = platform::write_owner_only_file(*path, secret)) {
    return unexpected(host_error("saving " + path->string(), ec));
  }
  return secret;
}

}  // namespace velmora
