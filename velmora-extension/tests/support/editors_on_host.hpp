#pragma once
// Editors whose project folders follow the real velmora-host's: the host's folder "Game" with a
// project file, two editors' folders beside it, and what the tests read of the editors (their
// files events, notes, backups, and the memory each keeps on disk).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/file_hash.hpp"
#include "links/invite_link.hpp"
#include "net/file_memory.hpp"
#include "support/net_harness.hpp"
#include "support/project_tree.hpp"

namespace velmora::testing {

/// The files events of type E the client took, from the event `from` on.
template <class E>
std::vector<E> events_of(const NetClient& client, std::size_t from = 0) {
  std::vector<E> found;
  for (std::size_t i = from; i < client.events.size(); ++i) {
    const auto* files = std::get_if<net_event::Files>(&client.events[i]);
    if (!files) continue;
    if (const auto* e = std::get_if<E>(&files->event)) found.push_back(*e);
  }
  return found;
}

/// The texts of the client's files notes, from the event `from` on.
inline std::vector<std::string> notes_of(const NetClient& client, std::size_t from = 0) {
  std::vector<std::string> texts;
  for (const auto& note : events_of<sync_event::Note>(client, from)) texts.push_back(note.message);
  return texts;
}

/// Whether one of the client's files notes names `path`.
inline bool noted(const NetClient& client, std::string_view path) {
  for (const auto& note : notes_of(client)) {
    if (note.find(path) != std::string::npos) return true;
  }
  return false;
}

/// The host's folder with `level.txt`, and two editors' project folders under the same root.
struct EditorsOnHost : ::testing::Test {
  TempDir root;
  std::filesystem::path game = root.path() / "Game";
  std::filesystem::path ann_dir = root.path() / "ann_project";
  std::filesystem::path bo_dir = root.path() / "bo_project";
  std::unique_ptr<HostRun> host;

  void SetUp() override {
    write_text(game / "project.godot", "[application]\nconfig/name=\"Game\"\n");
    write_text(game / "level.txt", "level as it was\n");
    std::filesystem::create_directories(ann_dir);
    std::filesystem::create_directories(bo_dir);
    host = std::make_unique<HostRun>(root.path(), game);
  }

  /// Joins `client` with the project folder `dir` through `port` and waits for its first sync.
  void join(NetClient& client, const std::filesystem::path& dir, std::uint16_t port,
            const char* name) {
    set_project_root(*client.handle, dir.string());
    const std::size_t from = client.events.size();
    ASSERT_EQ(join_local(*client.handle, port, host->link(), name, false), std::nullopt);
    ASSERT_TRUE(wait_until([&] {
      client.pump();
      return !events_of<sync_event::Synced>(client, from).empty();
    }));
  }

  /// Waits until every folder in `dirs` equals the host's.
  bool all_equal(std::vector<NetClient*> clients, std::vector<std::filesystem::path> dirs) {
    return wait_until(
        [&] {
          for (auto* client : clients) client->pump();
          for (const auto& dir : dirs) {
            if (project_tree(dir) != project_tree(game)) return false;
          }
          return true;
        },
        std::chrono::seconds(30));
  }

  /// The file-sync memory the editor whose per-user folder is `config` keeps on disk for `dir`.
  std::optional<FileSyncMemory> kept_memory(const std::filesystem::path& config,
                                            const std::filesystem::path& dir) const {
    auto key = decode_key32(host->key_text());
    if (!key) return std::nullopt;
    return load_file_memory(config / "file_sync", *key, dir);
  }

  /// Waits until the editor (per-user folder `config`, project folder `dir`) has handed its
  /// change of `path` to the connection without hearing back yet: its kept memory agrees on
  /// `content` (none: no file) for the path, unsettled. Its files_sent waits for the host.
  bool handed_out(NetClient& client, const std::filesystem::path& config,
                  const std::filesystem::path& dir, const std::string& path,
                  const std::optional<std::string>& content) {
    const std::optional<Hash32> hash =
        content ? std::optional<Hash32>(hash_bytes(std::span(
                      reinterpret_cast<const std::uint8_t*>(content->data()), content->size())))
                : std::nullopt;
    return wait_until(
        [&] {
          client.pump();
          auto memory = kept_memory(config, dir);
          if (!memory || !memory->unsettled.contains(path)) return false;
          auto known = memory->known.find(path);
          return known == memory->known.end() ? !hash : hash == known->second;
        },
        std::chrono::seconds(30));
  }

  /// The editor (per-user folder `config`, project folder `dir`) saves `path` and waits until it
  /// has heard back that the host took it: its kept memory agrees on the file with nothing
  /// unsettled. Its next change then goes out without waiting for the host.
  void save_and_hear_back(NetClient& client, const std::filesystem::path& config,
                          const std::filesystem::path& dir, const std::string& path) {
    write_text(dir / path, "made by " + path + "\n");
    ASSERT_TRUE(wait_until(
        [&] {
          client.pump();
          auto memory = kept_memory(config, dir);
          return memory && memory->known.contains(path) && memory->unsettled.empty();
        },
        std::chrono::seconds(30)));
  }
};

}  // namespace velmora::testing
