#pragma once
// A project folder with a FileSync over it, driven by hand: the tests play the host's messages
// and look at what FileSync sends, queues and leaves on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "filesync/file_sync.hpp"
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

/// The paths of the uploads (their first pieces), in order.
inline std::vector<std::string> uploads(const std::vector<ClientMessage>& messages) {
  std::vector<std::string> paths;
  for (const auto& message : messages) {
    const auto* put = std::get_if<client::PutFile>(&message);
    if (put && put->offset == 0) paths.push_back(put->path);
  }
  return paths;
}

/// The paths of the DeleteFile messages, in order.
inline std::vector<std::string> deletions(const std::vector<ClientMessage>& messages) {
  std::vector<std::string> paths;
  for (const auto& message : messages) {
    if (const auto* del = std::get_if<client::DeleteFile>(&message)) paths.push_back(del->path);
  }
  return paths;
}

/// Whether one of `notes` names `path`.
inline bool mentions(const std::vector<std::string>& notes, std::string_view path) {
  return std::any_of(notes.begin(), notes.end(),
                     [&](const std::string& note) { return note.find(path) != std::string::npos; });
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

  /// Brings the folder in step with a host that lists `files` (name -> content), each written
  /// here first; the events so far are taken.
  void agree(const std::map<std::string, std::string>& files) {
    std::vector<FileEntry> host;
    for (const auto& [path, content] : files) {
      write(path, content);
      host.push_back(entry_of(path, content));
    }
    list(host);
    ASSERT_EQ(sync.state, FileSyncState::InStep);
    events();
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

  /// The next upload piece or deletion into `out`, as `outgoing` hands them out one by one.
  bool next_send(ClientMessage& out) {
    while (true) {
      if (!filesync_next_send(sync, out)) {
        if (!mark_on_its_way || sync.outgoing.empty()) return false;
        const std::uint64_t before = sync.marks.returned;
        for (auto& request : land()) sync.requests_waiting.push_back(std::move(request));
        if (sync.marks.returned == before) return false;
        continue;
      }
      const auto* ping = std::get_if<client::Ping>(&out);
      if (ping == nullptr || !is_order_mark(ping->t)) return true;
      mark_on_its_way = sync.marks.sent;
      last_mark = ping->t;
    }
  }

  /// Everything the outgoing queue hands out now, order marks left out. A mark that changes wait
  /// behind is answered at once (the host had taken everything before it); the mark after the
  /// last change stays on its way until `land`.
  std::vector<ClientMessage> outgoing() {
    std::vector<ClientMessage> out;
    ClientMessage message;
    while (next_send(message)) out.push_back(message);
    return out;
  }

  /// The host answers the order mark on its way: everything handed out before it that it didn't
  /// refuse has landed. Gives what FileSync asks then.
  std::vector<ClientMessage> land() {
    if (!mark_on_its_way) return {};
    const std::uint64_t mark = *mark_on_its_way;
    mark_on_its_way.reset();
    // A mark of an earlier FileSync (the test made a new one since) is answered by nobody.
    if (mark != sync.marks.sent || sync.marks.returned == sync.marks.sent) return {};
    return filesync_handle_message(sync, server::Pong{order_mark_bit | order_count_bit | landings});
  }

  /// The host refuses the change of `path` sent last.
  std::vector<ClientMessage> refuse(const std::string& path,
                                    std::string reason = std::string(changed_on_host_reason)) {
    return filesync_handle_message(sync, server::FileRefused{path, std::move(reason)});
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

  /// The backup copy of `path` in this connection's backup folder, or "" without one.
  std::string backup_of(const std::string& path) const {
    if (!sync.backup_dir) return {};
    std::ifstream in(*sync.backup_dir / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  /// The next connection: a new FileSync from the memory the current one leaves.
  void reconnect() {
    auto memory = filesync_memory(sync);
    ASSERT_TRUE(memory.has_value());
    sync = filesync_resume(root(), open, std::move(*memory));
    mark_on_its_way.reset();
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
  std::optional<std::uint64_t> mark_on_its_way;  ///< the number of the mark handed out last
  std::uint64_t last_mark = 0;                   ///< the `t` of the mark handed out last
  std::uint64_t landings = 0;  ///< the host's count of landed changes its answers tell
};

}  // namespace velmora::testing
