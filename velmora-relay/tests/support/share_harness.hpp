#pragma once
// A relay that shares a fresh project folder, with helpers to drive real clients through
// listings, downloads and uploads, and to look at the folder on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_hash.hpp"
#include "relay/blocking_pool.hpp"
#include "relay/shared_folder.hpp"
#include "relay_harness.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

/// A fresh project folder, removed with everything in it at the end, with what the sharing
/// leaves in it: temporary uploads and backups.
class ProjectDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

  /// Writes `content` to the relative path, making folders.
  void write(std::string_view rel, std::string_view content) const { dir_.write(rel, content); }

  std::string read(std::string_view rel) const { return dir_.read(rel); }

  bool exists(std::string_view rel) const { return dir_.exists(rel); }

  /// Files left in the upload folder.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    auto folder = path() / std::string(upload_folder_path);
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  /// The content of every backup of `rel`, whatever its stamp, numbered copies included.
  std::vector<std::string> backups_of(std::string_view rel) const {
    const std::filesystem::path wanted(rel);
    const auto stem = wanted.stem().string() + " (";
    const auto extension = wanted.extension().string();
    std::vector<std::string> contents;
    std::error_code ignored;
    for (const auto& stamp :
         std::filesystem::directory_iterator(path() / ".velmora_backup", ignored)) {
      for (const auto& file :
           std::filesystem::directory_iterator(stamp.path() / wanted.parent_path(), ignored)) {
        const auto name = file.path().filename().string();
        const bool numbered = name.starts_with(stem) && name.ends_with(")" + extension);
        if (name == wanted.filename().string() || numbered) {
          contents.push_back(file_text(file.path()));
        }
      }
    }
    std::sort(contents.begin(), contents.end());
    return contents;
  }

 private:
  TempDir dir_;
};

inline Hash32 hash_of(std::string_view text) {
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

/// Settings quick enough for tests: a short watch period and a small upload limit.
inline ShareSettings quick_share_settings() {
  ShareSettings settings;
  settings.watch_period = std::chrono::milliseconds(100);
  settings.max_upload_bytes = 4 * 1048576;
  return settings;
}

/// A relay sharing a project folder that the test fills before `start`.
class ShareHarness {
 public:
  explicit ShareHarness(std::function<void(Room&)> configure = RelayHarness::open_room)
      : relay(quick_settings(), std::move(configure)) {}

  ~ShareHarness() {
    // Stop every relay thread, then let file jobs hand over their results before the
    // io_context they report to is freed.
    relay.server.stop();
    relay.guard.reset();
    relay.io.stop();
    for (auto& thread : relay.threads) thread.join();
    relay.threads.clear();
    wait_for_blocking_jobs();
  }

  /// Shares the folder with the given settings.
  void start(ShareSettings settings = quick_share_settings()) {
    auto shared = share_project_folder(relay.relay, project.path(), settings);
    ASSERT_TRUE(shared) << describe(shared.error());
    folder = current_share(*relay.relay);
  }

  /// Sends a whole file in pieces of `piece` bytes (one empty piece for an empty file).
  void upload(Joined& who, const std::string& path, std::string_view content,
              std::size_t piece = 65536, std::optional<Hash32> hash = {}) {
    const Hash32 announced = hash ? *hash : hash_of(content);
    std::size_t offset = 0;
    do {
      auto part = content.substr(offset, piece);
      ASSERT_TRUE(relay.send(
          who, client::PutFile{path, announced, offset, content.size(), bytes_of(part)}));
      offset += part.size();
    } while (offset < content.size());
  }

  /// Downloads a file with the real client: its pieces and the content they add up to.
  std::vector<server::FileData> download(Joined& who, const std::string& path) {
    EXPECT_TRUE(relay.send(who, client::GetFile{path}));
    std::vector<server::FileData> pieces;
    while (true) {
      auto piece = relay.receive_until<server::FileData>(who);
      pieces.push_back(piece);
      if (piece.offset + piece.data.size() >= piece.total) return pieces;
    }
  }

  ProjectDir project;
  RelayHarness relay;
  std::shared_ptr<SharedFolder> folder;
};

/// The bytes of all pieces, in order.
inline std::string joined_content(const std::vector<server::FileData>& pieces) {
  std::string content;
  for (const auto& piece : pieces) content.append(piece.data.begin(), piece.data.end());
  return content;
}

}  // namespace velmora::testing
