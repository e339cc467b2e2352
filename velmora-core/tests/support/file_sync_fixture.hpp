#pragma once
// A project folder with a FileSync over it, driven by hand: the tests play the host's messages
// and look at what FileSync sends, queues and leaves on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/file_sync.hpp"
#include "support/project_tree.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

inline Hash32 hash_of(std::string_view text) {
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline FileEntry entry_of(std::string path, std::string_view content) {
  return FileEntry{std::move(path), content.size(), hash_of(content)};
}

/// The paths of the GetFile messages, in order.
inline std::vector<std::string> requested(const std::vector<ClientMessage>& messages) {
  std::vector<std::string> paths;
  for (const auto& message : messages) {
    if (const auto* get = std::get_if<client::GetFile>(&message)) paths.push_back(get->path);
  }
  return paths;
}

/// The shareable files of a folder with their contents.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
  return project_tree(folder);
}

class SyncFolder {
 public:
  SyncFolder() : sync(filesync_new(dir.path(), open)) {}

  const std::filesystem::path& root() const { return dir.path(); }

  /// Writes a file whose last write lies `age` in the past (old enough to upload by default).
  void write(std::string_view rel, std::string_view content,
             std::chrono::milliseconds age = std::chrono::seconds(60)) {
    auto file = dir.write(rel, content);
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
  }

  std::string read(std::string_view rel) const { return dir.read(rel); }

  bool exists(std::string_view rel) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(root() / rel, ignored));
  }

  /// Hands the host's list to FileSync.
  std::vector<ClientMessage> list(std::vector<FileEntry> files, Token16 tag = {}) {
    return filesync_handle_message(sync, server::FilesList{tag, std::move(files)});
  }

  /// Sends `content` as the host would, in pieces of `piece` bytes; gives what FileSync asked.
  std::vector<ClientMessage> deliver(const std::string& path, std::string_view content,
                                     std::size_t piece = 1048576) {
    std::vector<ClientMessage> asked;
    const Hash32 hash = hash_of(content);
    std::size_t offset = 0;
    do {
      auto part = content.substr(offset, piece);
      server::FileData data{path, hash, offset, content.size(), bytes_of(part)};
      for (auto& message : filesync_handle_message(sync, data)) asked.push_back(message);
      offset += part.size();
    } while (offset < content.size());
    return asked;
  }

  /// Everything the outgoing queue hands out now.
  std::vector<ClientMessage> outgoing() {
    std::vector<ClientMessage> out;
    ClientMessage message;
    while (filesync_next_send(sync, message)) out.push_back(message);
    return out;
  }

  /// The events taken now.
  std::vector<FileSyncEvent> events() { return take_file_events(sync); }

  /// The notes among the events taken now.
  std::vector<std::string> notes() {
    std::vector<std::string> texts;
    for (const auto& event : events()) {
      if (const auto* note = std::get_if<sync_event::Note>(&event)) texts.push_back(note->message);
    }
    return texts;
  }

  /// Files in the download folder.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(root() / download_folder_path, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir;
  std::shared_ptr<OpenPaths> open = std::make_shared<OpenPaths>();
  FileSync sync;
};

}  // namespace velmora::testing
