// The file threads of joined editors against the real velmora-host: two editors' project
// folders follow the host's and each other's changes; without a project folder no thread runs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/net_harness.hpp"
#include "support/project_tree.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostRun;
using testing::NetClient;

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// The threads of this process with the given name.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

template <class E>
std::vector<E> file_events(const NetClient& client) {
  std::vector<E> found;
  for (const auto& event : client.events) {
    const auto* files = std::get_if<net_event::Files>(&event);
    if (!files) continue;
    if (const auto* e = std::get_if<E>(&files->event)) found.push_back(*e);
  }
  return found;
}

struct SharedFolder : ::testing::Test {
  testing::TempDir root;
  fs::path game = root.path() / "Game";
  std::unique_ptr<HostRun> host;

  void SetUp() override {
    write_file(game / "project.godot", "[application]\nconfig/name=\"Game\"\n");
    write_file(game / "scripts/player.gd", "extends Node\n");
    write_file(game / "art/notes.txt", std::string(300000, 'n'));
    host = std::make_unique<HostRun>(root.path(), game);
  }

  bool wait_equal(NetClient& a, const fs::path& folder, std::chrono::milliseconds limit = 20s) {
    return testing::wait_until(
        [&] {
          a.pump();
          return testing::project_tree(folder) == testing::project_tree(game);
        },
        limit);
  }
};

TEST_F(SharedFolder, TwoEditorsKeepTheirFoldersEqual) {
  const fs::path ann_dir = root.path() / "ann_project", bo_dir = root.path() / "bo_project";
  fs::create_directories(ann_dir);
  fs::create_directories(bo_dir);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient bo(testing::test_settings(root.path() / "bo"));
  set_project_root(*ann.handle, ann_dir.string());
  set_project_root(*bo.handle, bo_dir.string());
  ASSERT_EQ(join_local(*ann.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_EQ(join_local(*bo.handle, host->port, host->link(), "Bo", false), std::nullopt);
  ASSERT_TRUE(wait_equal(ann, ann_dir));
  ASSERT_TRUE(wait_equal(bo, bo_dir));
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    return !file_events<sync_event::Synced>(ann).empty();
  }));
  EXPECT_EQ(file_events<sync_event::Synced>(ann)[0].downloaded, 3u);

  // A change in one editor's folder reaches the host and the other editor.
  write_file(ann_dir / "scripts/enemy.gd", "extends Node2D\n");
  write_file(ann_dir / "scripts/player.gd", "extends CharacterBody2D\n");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        ann.pump();
        bo.pump();
        return testing::project_tree(bo_dir) == testing::project_tree(ann_dir) &&
               testing::project_tree(game) == testing::project_tree(ann_dir);
      },
      20s));
  std::vector<std::string> sent;
  testing::wait_until([&] {
    ann.pump();
    sent.clear();
    for (const auto& e : file_events<sync_event::Sent>(ann)) sent.push_back(e.path);
    return sent.size() >= 2;
  });
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"scripts/enemy.gd", "scripts/player.gd"}));
  // Bo was told which files changed on disk.
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    for (const auto& changed : file_events<sync_event::Changed>(bo)) {
      if (std::find(changed.paths.begin(), changed.paths.end(), "scripts/enemy.gd") !=
          changed.paths.end()) {
        return true;
      }
    }
    return false;
  }));

  // A deletion on the host goes to both editors.
  fs::remove(game / "art/notes.txt");
  EXPECT_TRUE(wait_equal(ann, ann_dir));
  EXPECT_TRUE(wait_equal(bo, bo_dir));
}

TEST_F(SharedFolder, AnOpenPathIsNeverOverwritten) {
  const fs::path dir = root.path() / "project";
  write_file(dir / "scripts/player.gd", "extends Node # being edited\n");
  NetClient client(testing::test_settings(root.path() / "editor"));
  set_project_root(*client.handle, dir.string());
  set_path_open(*client.handle, "res://scripts/player.gd", true);
  set_path_open(*client.handle, "scripts/other.gd", true);  // not a res:// path: ignored
  ASSERT_EQ(join_local(*client.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return fs::exists(dir / "art/notes.txt") && fs::exists(dir / "project.godot");
  }));
  std::this_thread::sleep_for(500ms);
  std::ifstream in(dir / "scripts/player.gd");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "extends Node # being edited");
}

TEST_F(SharedFolder, WithoutAProjectFolderNoThreadRuns) {
  const int before = threads_named("velmora-files");
  NetClient client(testing::test_settings(root.path() / "editor"));
  set_project_root(*client.handle, (root.path() / "elsewhere").string());
  set_project_root(*client.handle, "");  // cleared again
  ASSERT_EQ(join_local(*client.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  files_confirm(*client.handle);  // nothing to confirm, nobody to tell
  std::this_thread::sleep_for(1s);
  client.pump();
  EXPECT_EQ(threads_named("velmora-files"), before);
  EXPECT_TRUE(file_events<sync_event::Synced>(client).empty());
  EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
}

TEST_F(SharedFolder, AResumedConnectionStartsANewThreadAndTheOldOneEnds) {
  const fs::path dir = root.path() / "project";
  fs::create_directories(dir);
  const int before = threads_named("velmora-files");
  NetClient client(testing::test_settings(root.path() / "editor"));
  set_project_root(*client.handle, dir.string());
  ASSERT_EQ(join_local(*client.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(wait_equal(client, dir));
  EXPECT_EQ(threads_named("velmora-files"), before + 1);
  const std::size_t from = client.events.size();
  debug_drop(*client.handle, 0);
  ASSERT_TRUE(client.wait_status(SessionState::Reconnecting, std::nullopt, from));
  ASSERT_TRUE(client.wait_status(SessionState::Connected, std::nullopt, from));
  write_file(game / "scripts/late.gd", "extends Node\n");
  EXPECT_TRUE(wait_equal(client, dir));
  EXPECT_TRUE(testing::wait_until([&] { return threads_named("velmora-files") == before + 1; }));
  // Leaving ends the last thread.
  stop_session(*client.handle);
  EXPECT_TRUE(testing::wait_until([&] { return threads_named("velmora-files") == before; }));
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has_note_naming(const NetClient& client, std::string_view path) {
  for (const auto& note : file_events<sync_event::Note>(client)) {
    if (note.message.find(path) != std::string::npos) return true;
  }
  return false;
}

// The one backup folder of a project, or none.
std::optional<fs::path> backup_folder(const fs::path& project) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(project / ".velmora_backup", ignored)) {
    return entry.path();
  }
  return std::nullopt;
}

TEST_F(SharedFolder, EditsMadeWhileTheConnectionIsDownReachTheHost) {
  const fs::path dir = root.path() / "project";
  fs::create_directories(dir);
  NetClient client(testing::test_settings(root.path() / "editor"));
  set_project_root(*client.handle, dir.string());
  ASSERT_EQ(join_local(*client.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(wait_equal(client, dir));
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return !file_events<sync_event::Synced>(client).empty();
  }));
  const std::size_t from = client.events.size();
  debug_drop(*client.handle, 4);
  ASSERT_TRUE(client.wait_status(SessionState::Reconnecting, std::nullopt, from));
  // While the connection is down: an edit and a new file here, and an edit of one file on both
  // sides.
  const std::string notes = std::string(200000, 'e') + " edited offline";
  write_file(dir / "art/notes.txt", notes);
  write_file(dir / "scripts/offline.gd", "extends Node # made offline\n");
  write_file(dir / "project.godot", "; mine\n");
  write_file(game / "project.godot", "; theirs\n");
  ASSERT_TRUE(client.wait_status(SessionState::Connected, std::nullopt, from));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        client.pump();
        return read_file(game / "art/notes.txt") == notes &&
               read_file(game / "scripts/offline.gd") == "extends Node # made offline\n" &&
               testing::project_tree(dir) == testing::project_tree(game);
      },
      30s));
  // The host's copy won where both changed; the local one is in the backup with a note.
  EXPECT_EQ(read_file(dir / "project.godot"), "; theirs\n");
  auto backup = backup_folder(dir);
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(read_file(*backup / "project.godot"), "; mine\n");
  EXPECT_TRUE(has_note_naming(client, "project.godot"));
  EXPECT_FALSE(fs::exists(*backup / "art/notes.txt"));
}

TEST_F(SharedFolder, AHostChangeWhileTheQuestionIsUpIsFetched) {
  const fs::path dir = root.path() / "project";
  for (int i = 0; i < 25; ++i) write_file(dir / fmt::format("old/f{}.txt", i), "old");
  NetClient ann(testing::test_settings(root.path() / "ann"));
  set_project_root(*ann.handle, dir.string());
  ASSERT_EQ(join_local(*ann.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    return !file_events<sync_event::Confirm>(ann).empty();
  }));
  // The host edits a planned file while the question is up; a second editor that joins now
  // has the new version, so the first has heard of it too.
  write_file(game / "scripts/player.gd", "extends Node # newer\n");
  const fs::path bo_dir = root.path() / "bo_project";
  fs::create_directories(bo_dir);
  NetClient bo(testing::test_settings(root.path() / "bo"));
  set_project_root(*bo.handle, bo_dir.string());
  ASSERT_EQ(join_local(*bo.handle, host->port, host->link(), "Bo", false), std::nullopt);
  ASSERT_TRUE(wait_equal(bo, bo_dir));
  files_confirm(*ann.handle);
  EXPECT_TRUE(wait_equal(ann, dir));
  EXPECT_TRUE(testing::wait_until([&] {
    ann.pump();
    return !file_events<sync_event::Synced>(ann).empty();
  }));
}

TEST_F(SharedFolder, AStaleOpenScriptIsNotPushedOverTheHostsFile) {
  const fs::path dir = root.path() / "project";
  write_file(dir / "scripts/player.gd", "extends Node # stale\n");
  NetClient client(testing::test_settings(root.path() / "editor"));
  set_project_root(*client.handle, dir.string());
  set_path_open(*client.handle, "res://scripts/player.gd", true);
  ASSERT_EQ(join_local(*client.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return !file_events<sync_event::Synced>(client).empty();
  }));
  // A file saved after the plan goes up; the stale script, older and quiet, would have gone in
  // the same rescan.
  write_file(dir / "scripts/later.gd", "extends Node # later\n");
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return read_file(game / "scripts/later.gd") == "extends Node # later\n";
  }));
  EXPECT_EQ(read_file(game / "scripts/player.gd"), "extends Node\n");
  // Once the person changes it, it goes up.
  write_file(dir / "scripts/player.gd", "extends Node # edited\n");
  EXPECT_TRUE(testing::wait_until([&] {
    client.pump();
    return read_file(game / "scripts/player.gd") == "extends Node # edited\n";
  }));
}

std::string pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) >> 3);
  return content;
}

// A program on the host (an exporter writing in chunks, a copy of the same asset) rewrites a
// file in place with the same bytes while a joining editor downloads it. The host reads the file
// short; the rewrite ends with the content the host had listed, so its folder watcher, which
// walks every 1.5 s, has nothing to report. The editor's first synchronisation still ends.
TEST_F(SharedFolder, TheFirstSyncEndsWhenTheHostRewritesAFileWithTheSameBytesDuringItsDownload) {
  const std::string asset = pattern(3 * 1048576 + 12345);
  write_file(game / "assets/a.bin", asset);
  write_file(game / "assets/b.txt", "next in line");
  const fs::path ann_dir = root.path() / "ann_project", bo_dir = root.path() / "bo_project";
  fs::create_directories(ann_dir);
  fs::create_directories(bo_dir);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient bo(testing::test_settings(root.path() / "bo"));
  set_project_root(*ann.handle, ann_dir.string());
  set_project_root(*bo.handle, bo_dir.string());
  ASSERT_EQ(join_local(*ann.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(wait_equal(ann, ann_dir));
  // The host's watcher has just walked the folder when Ann has the new file: the rewrite that
  // follows ends well before its next walk.
  write_file(game / "tick.txt", "tick");
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    return fs::exists(ann_dir / "tick.txt");
  }));
  {
    std::fstream rewrite(game / "assets/a.bin",
                         std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    rewrite.write(asset.data(), 1048576 + 1048576 / 2);  // its first chunks
  }
  ASSERT_EQ(join_local(*bo.handle, host->port, host->link(), "Bo", false), std::nullopt);
  // The host has read the file short: it tells so, or, had it ended the transfer there, has gone
  // on to the next file.
  const bool read_short = host->process->wait_output(
      [&](const std::string& out) {
        bo.pump();
        return out.find("assets/a.bin changed while being sent") != std::string::npos ||
               fs::exists(bo_dir / "assets/b.txt");
      },
      20s);
  ASSERT_TRUE(read_short);
  {
    std::fstream rewrite(game / "assets/a.bin", std::ios::binary | std::ios::in | std::ios::out);
    rewrite.seekp(1048576 + 1048576 / 2);
    rewrite.write(asset.data() + 1048576 + 1048576 / 2,
                  static_cast<std::streamsize>(asset.size() - (1048576 + 1048576 / 2)));
  }
  EXPECT_TRUE(testing::wait_until(
      [&] {
        bo.pump();
        return !file_events<sync_event::Synced>(bo).empty();
      },
      20s));
  EXPECT_TRUE(wait_equal(bo, bo_dir));
  EXPECT_EQ(read_file(bo_dir / "assets/a.bin"), asset);
  EXPECT_TRUE(wait_equal(ann, ann_dir));
}

// A copy of the host's project folder, its hidden folders and so the host's marker included,
// made on the same computer (as one handed over on a USB stick would be elsewhere): it syncs
// both ways like any folder, while an editor on the host's folder itself copies nothing.
TEST_F(SharedFolder, ACopyOfTheHostsFolderOnThisComputerSyncsLikeAnyFolder) {
  const fs::path copy = root.path() / "copy";
  ASSERT_TRUE(fs::exists(game / ".godot/velmora_session"));
  fs::copy(game, copy, fs::copy_options::recursive);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient cy(testing::test_settings(root.path() / "cy"));
  set_project_root(*ann.handle, copy.string());
  set_project_root(*cy.handle, game.string());
  ASSERT_EQ(join_local(*ann.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_EQ(join_local(*cy.handle, host->port, host->link(), "Cy", false), std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    cy.pump();
    return !file_events<sync_event::SameFolder>(cy).empty() &&
           (!file_events<sync_event::Synced>(ann).empty() ||
            !file_events<sync_event::SameFolder>(ann).empty());
  }));
  EXPECT_TRUE(file_events<sync_event::SameFolder>(ann).empty());
  write_file(game / "scripts/from_host.gd", "extends Node # host\n");
  write_file(copy / "scripts/from_copy.gd", "extends Node # copy\n");
  EXPECT_TRUE(testing::wait_until(
      [&] {
        ann.pump();
        return fs::exists(copy / "scripts/from_host.gd") &&
               fs::exists(game / "scripts/from_copy.gd") &&
               testing::project_tree(copy) == testing::project_tree(game);
      },
      20s));
  cy.pump();
  EXPECT_TRUE(file_events<sync_event::Synced>(cy).empty());
}

TEST(FileThreads, DownloadsThatStopMakingProgressAreAskedForAgain) {
  testing::TempDir dir;
  FileHub hub;
  set_hub_root(hub, dir.path());
  hub.download_stall_limit = 100ms;
  auto shared = std::make_shared<Shared>();
  SessionScope scope{shared, shared->begin_session()};
  CommandReceiver commands(max_queued_commands, nullptr);
  FileSender sender = start_file_thread(hub, commands.sender(), scope, Key32{}, false, nullptr);
  ASSERT_TRUE(sender);
  // The thread ends however the test does.
  struct Ending {
    FileHub& hub;
    FileSender& sender;
    ~Ending() {
      end_file_channel(hub, sender);
      sender.reset();
      join_file_threads(hub);
    }
  } ending{hub, sender};
  // The next message the thread sends, within a limit; order marks are left out.
  auto next_sent = [&]() -> std::optional<ClientMessage> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      std::optional<NetCommand> command;
      if (commands.receive_blocking(deadline, command) != Received::Item) return std::nullopt;
      const auto* send = std::get_if<net_command::FileSend>(&*command);
      if (!send) return std::nullopt;
      const auto* ping = std::get_if<client::Ping>(&send->message);
      if (ping == nullptr || !is_order_mark(ping->t)) return send->message;
    }
  };
  auto is_get = [](const std::optional<ClientMessage>& m) {
    return m && std::holds_alternative<client::GetFile>(*m) &&
           std::get<client::GetFile>(*m).path == "a.gd";
  };
  const std::string content = "extends Node # a script of some length\n";
  const Hash32 hash =
      hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  ASSERT_TRUE(std::holds_alternative<client::ListFiles>(next_sent().value()));
  ASSERT_TRUE(sender.push(
      file_command::Server{server::FilesList{{}, {FileEntry{"a.gd", content.size(), hash}}}}));
  ASSERT_TRUE(is_get(next_sent()));
  // The host stops after the first bytes; nothing more comes.
  ASSERT_TRUE(sender.push(file_command::Server{server::FileData{
      "a.gd", hash, 0, content.size(), Bytes(content.begin(), content.begin() + 5)}}));
  ASSERT_TRUE(is_get(next_sent()));
  ASSERT_TRUE(sender.push(file_command::Server{
      server::FileData{"a.gd", hash, 0, content.size(), Bytes(content.begin(), content.end())}}));
  EXPECT_TRUE(testing::wait_until([&] { return read_file(dir.path() / "a.gd") == content; }));
}

TEST(FileThreads, AnEndedConnectionsQueuedFileWorkIsDropped) {
  testing::TempDir dir;
  FileHub hub;
  set_hub_root(hub, dir.path());
  auto shared = std::make_shared<Shared>();
  SessionScope scope{shared, shared->begin_session()};
  CommandReceiver commands(max_queued_commands, nullptr);
  // The previous connection's thread is still busy: the new one waits for it.
  auto previous = std::make_shared<Signal>();
  hub.last_end = previous;
  FileSender sender = start_file_thread(hub, commands.sender(), scope, Key32{}, false, nullptr);
  ASSERT_TRUE(sender);
  // The host's list and the file's only piece wait in the channel when the connection ends.
  const std::string content = "extends Node\n";
  const Hash32 hash =
      hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  ASSERT_TRUE(sender.push(
      file_command::Server{server::FilesList{{}, {FileEntry{"a.gd", content.size(), hash}}}}));
  ASSERT_TRUE(sender.push(file_command::Server{
      server::FileData{"a.gd", hash, 0, content.size(), Bytes(content.begin(), content.end())}}));
  end_file_channel(hub, sender);
  EXPECT_FALSE(sender.push(file_command::Confirm{}));
  sender.reset();
  previous->notify();
  join_file_threads(hub);
  EXPECT_FALSE(fs::exists(dir.path() / "a.gd"));
  EXPECT_TRUE(testing::project_tree(dir.path()).empty());
}

TEST(FileChannel, RelayMessagesWaitBeyondTheBoundAndStayWhole) {
  FileReceiver channel = make_file_channel(nullptr);
  FileSender sender = channel.sender();
  auto piece = [](std::size_t bytes) {
    server::FileData data;
    data.path = "big.bin";
    data.data.assign(bytes, 7);
    return FileCommand{file_command::Server{std::move(data)}};
  };
  // An empty channel takes any message, however large.
  FileCommand first = piece(max_file_channel_bytes + 1);
  EXPECT_TRUE(sender.send_blocking(first));
  // The user's confirmation and the role are never held back.
  EXPECT_TRUE(sender.push(file_command::Confirm{}));
  EXPECT_TRUE(sender.push(file_command::Viewer{true}));
  // A relay message beyond the bound waits until the thread takes something, then goes whole.
  FileCommand next = piece(1000);
  std::promise<bool> sent;
  std::thread reader([&] { sent.set_value(sender.send_blocking(next)); });
  auto outcome = sent.get_future();
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::optional<FileCommand> got;
  ASSERT_EQ(channel.receive_blocking(std::chrono::steady_clock::now(), got), Received::Item);
  EXPECT_TRUE(outcome.get());
  reader.join();
  for (int taken = 0; taken < 3; ++taken) {
    got.reset();
    ASSERT_EQ(channel.receive_blocking(std::chrono::steady_clock::now(), got), Received::Item);
  }
  const auto& kept = std::get<server::FileData>(std::get<file_command::Server>(*got).message);
  EXPECT_EQ(kept.data.size(), 1000u);
  // The last sender's end is what ends the thread.
  FileSender copy = sender;
  sender.reset();
  EXPECT_EQ(channel.receive_blocking(std::chrono::steady_clock::now(), got), Received::Timeout);
  copy.reset();
  EXPECT_EQ(channel.receive_blocking(std::chrono::steady_clock::time_point::max(), got),
            Received::Closed);
}

}  // namespace
}  // namespace velmora
