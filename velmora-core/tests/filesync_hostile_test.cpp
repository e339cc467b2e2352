// A hostile host: a scripted relay on 127.0.0.1 whose file list and file messages name paths
// outside the project, inside ".godot" or in the plugin's own folder. A client driving FileSync
// over the real connection writes and deletes nothing outside the rules.

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "file_sync_client.hpp"
#include "support/client_fake_relay.hpp"
#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::entry_of;
using testing::FakePeer;
using testing::hash_of;
using testing::TempDir;

// What the scripted host offers: its list, the content it sends for each path asked for, and
// messages it sends on its own once the list is out.
struct HostScript {
  std::vector<FileEntry> list;
  std::map<std::string, std::string> contents;
  std::vector<ServerMessage> unasked;
};

// What the scripted host answers to one message; nothing once the client has gone.
std::vector<ServerMessage> answer(const HostScript& script,
                                  const std::optional<ClientMessage>& message) {
  if (!message) return {};
  if (std::holds_alternative<client::ListFiles>(*message)) {
    std::vector<ServerMessage> replies = {server::FilesList{{}, script.list}};
    replies.insert(replies.end(), script.unasked.begin(), script.unasked.end());
    return replies;
  }
  if (const auto* get = std::get_if<client::GetFile>(&*message)) {
    auto content = script.contents.find(get->path);
    if (content == script.contents.end()) return {server::FileGone{get->path}};
    return {server::FileData{get->path, hash_of(content->second), 0, content->second.size(),
                             bytes_of(content->second)}};
  }
  if (const auto* ping = std::get_if<client::Ping>(&*message)) return {server::Pong{ping->t}};
  return {server::Pong{0}};  // anything else: an answer the client ignores
}

// Answers one client until it goes, as the script says.
net::awaitable<void> scripted_host(FakePeer& peer, const HostKeypair& keys, HostScript script) {
  const ServerHello hello{PROTOCOL_VERSION, "Evil", true, ""};
  auto shaken = co_await testing::respond_handshake(peer, keys, hello);
  if (!shaken) co_return;
  // (No co_await inside a condition: GCC 12 destroys the temporaries there twice.)
  auto join = co_await testing::read_client_message(peer);
  if (!join) co_return;
  server::Welcome welcome;
  welcome.you = 2;
  welcome.roster = {PeerInfo{2, "Ann", 0, Via::Local, std::nullopt, false, Role::Editor}};
  std::vector<ServerMessage> replies = {welcome};
  while (true) {
    for (const auto& reply : replies) {
      const bool sent = co_await testing::send_server_message(peer, reply);
      if (!sent) co_return;
    }
    auto next = co_await testing::read_client_message(peer);
    replies = answer(script, next ? std::optional<ClientMessage>(std::move(*next)) : std::nullopt);
    if (replies.empty()) co_return;
  }
}

// A project beside a folder it must never reach, with a link from one into the other.
struct Sandbox {
  TempDir dir;
  fs::path root = dir.path() / "project";
  fs::path outside = dir.path() / "outside";
  Sandbox() {
    dir.write("outside/x", "outside");
    dir.write("project/addons/velmora/p.gd", "the plugin");
    dir.write("project/.godot/editor.cfg", "settings");
    dir.write("project/keep.txt", "keep");
    fs::create_directory_symlink("../outside", root / "linked");
  }
};

TEST(FileSyncHostileHost, WritesNothingOutsideTheRules) {
  const std::vector<std::string> bad = {
      "../outside/x",
      "/abs",
      "a/../../outside/x",
      "addons/velmora/p.gd",
      ".godot/editor.cfg",
      "./keep.txt",
      "dir//x",
      "con.txt",
      "x.tmp",
      "..",
      "",
      "a\\..\\..\\outside\\x",
  };
  HostScript script;
  for (const auto& path : bad) {
    script.list.push_back(entry_of(path, "evil"));
    script.contents[path] = "evil";
    script.unasked.push_back(server::FileData{path, hash_of("evil"), 0, 4, bytes_of("evil")});
    script.unasked.push_back(server::FileChanged{path, 1, entry_of(path, "evil")});
    script.unasked.push_back(server::FileChanged{path, 1, std::nullopt});
  }
  script.list.push_back(entry_of("keep.txt", "keep"));
  script.list.push_back(entry_of("ok/new.txt", "fine"));
  script.list.push_back(entry_of("linked/evil.txt", "evil"));
  script.contents["ok/new.txt"] = "fine";
  script.contents["linked/evil.txt"] = "evil";
  // A piece claiming a size far beyond anything shared, for a file that was asked for.
  script.unasked.push_back(server::FileData{"ok/new.txt", hash_of("fine"), 0,
                                            std::numeric_limits<std::uint64_t>::max(),
                                            bytes_of("fine")});

  testing::FakeRelay relay;
  relay.serve([&](FakePeer& peer) { return scripted_host(peer, relay.keys(), script); });
  testing::ClientRuntime runtime;

  Sandbox sandbox;
  const auto outside_before = testing::project_tree(sandbox.outside, true);
  {
    auto joined = runtime.run(connect_session(testing::fake_request(relay)));
    ASSERT_TRUE(joined) << describe(joined.error());
    testing::FileSyncClient client(std::move(*joined), sandbox.root);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.run_until([&] { return client.sync.state == FileSyncState::InStep; }, 10s));
    ASSERT_TRUE(client.settle());

    EXPECT_EQ(testing::project_tree(sandbox.root, true),
              (std::map<std::string, std::string>{{".godot/editor.cfg", "settings"},
                                                  {"addons/velmora/p.gd", "the plugin"},
                                                  {"keep.txt", "keep"},
                                                  {"ok/new.txt", "fine"}}));
    EXPECT_FALSE(fs::exists("/abs"));
    const auto notes = client.events_of<sync_event::Note>();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front().message,
              "skipped 12 paths this project doesn't share, such as ../outside/x");
    bool link_refused = false;
    for (const auto& note : notes) {
      link_refused |= note.message ==
                      "couldn't replace linked/evil.txt: that path goes through a symbolic link";
    }
    EXPECT_TRUE(link_refused);
  }
  EXPECT_EQ(testing::project_tree(sandbox.outside, true), outside_before);
}

}  // namespace
}  // namespace velmora
