// A hostile host: a scripted relay on 127.0.0.1 whose file list and file messages name paths
// outside the project, inside ".godot" or in the plugin's own folder. A client driving FileSync
// over the real connection writes and deletes nothing outside the rules.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "crypto/handshake_state.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secure_channel.hpp"
#include "file_sync_client.hpp"
#include "proto/hello.hpp"
#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using net::ip::tcp;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::entry_of;
using testing::hash_of;
using testing::TempDir;
// Completions give an (error, result) tuple instead of throwing, so each step can check `ec`
// itself.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// What the scripted host offers: its list, the content it sends for each path asked for, and
// messages it sends on its own once the list is out.
struct HostScript {
  std::vector<FileEntry> list;
  std::map<std::string, std::string> contents;
  std::vector<ServerMessage> unasked;
};

net::awaitable<bool> send(WebSocket& ws, SecureChannel& channel, const ServerMessage& message) {
  // Sealing may give several frames for one message; they are written in order, and a failure at
  // either step gives false.
  auto frames = seal_message(channel, encode_server_message(message));
  if (!frames) co_return false;
  for (const auto& frame : *frames) {
    auto [ec, n] = co_await ws.async_write(net::buffer(frame), use_tuple);
    if (ec) co_return false;
  }
  co_return true;
}

net::awaitable<std::optional<ClientMessage>> receive(WebSocket& ws, SecureChannel& channel) {
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return std::nullopt;
    auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    // A frame that yields no message yet is skipped and the next one read; a frame that can't be
    // opened, or a message that can't be decoded, ends the reading with none.
    auto opened = open_frame(channel, ByteSpan(data, buffer.size()));
    if (!opened) co_return std::nullopt;
    if (!opened->has_value()) continue;
    auto message = decode_client_message(**opened);
    if (!message) co_return std::nullopt;
    co_return std::move(*message);
  }
}

// What the scripted host answers to one message; nothing once the client has gone.
std::vector<ServerMessage> answer(const HostScript& script,
                                  const std::optional<ClientMessage>& message) {
  // No message means the client has gone; the empty answer ends scripted_host's loop.
  if (!message) return {};
  if (std::holds_alternative<client::ListFiles>(*message)) {
    std::vector<ServerMessage> replies = {server::FilesList{{}, script.list}};
    // The unasked messages go right after the list, before the client has asked for anything.
    replies.insert(replies.end(), script.unasked.begin(), script.unasked.end());
    return replies;
  }
  if (const auto* get = std::get_if<client::GetFile>(&*message)) {
    auto content = script.contents.find(get->path);
    // A path with no scripted content is answered as gone.
    if (content == script.contents.end()) return {server::FileGone{get->path}};
    // The whole content in one piece at offset 0, with its full size and hash.
    return {server::FileData{get->path, hash_of(content->second), 0, content->second.size(),
                             bytes_of(content->second)}};
  }
  if (const auto* ping = std::get_if<client::Ping>(&*message)) return {server::Pong{ping->t}};
  return {server::Pong{0}};  // anything else: an answer the client ignores
}

// Answers one client until it goes, as the script says.
net::awaitable<void> scripted_host(std::shared_ptr<tcp::acceptor> acceptor, HostKeypair keys,
                                   HostScript script) {
  // Accepts only one connection.
  auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
  if (ec) co_return;
  WebSocket ws(std::move(socket));
  ws.binary(true);
  co_await ws.async_accept(use_tuple);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, use_tuple);
  HandshakeState handshake = noise_params(keys.private_key);
  auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  (void)read_message(handshake, ByteSpan(data, buffer.size()));
  auto second =
      *write_message(handshake, encode_server_hello({PROTOCOL_VERSION, "Evil", true, ""}));
  co_await ws.async_write(net::buffer(second), use_tuple);
  SecureChannel channel = make_secure_channel(*into_transport(std::move(handshake)));
  // (No co_await inside a condition: GCC 12 destroys the temporaries there twice.)
  auto join = co_await receive(ws, channel);
  if (!join) co_return;
  // The client gets id 2 and is alone on the roster.
  server::Welcome welcome;
  welcome.you = 2;
  welcome.roster = {PeerInfo{2, "Ann", 0, Via::Local, std::nullopt, false, Role::Editor}};
  std::vector<ServerMessage> replies = {welcome};
  while (true) {
    for (const auto& reply : replies) {
      const bool sent = co_await send(ws, channel, reply);
      if (!sent) co_return;
    }
    auto next = co_await receive(ws, channel);
    replies = answer(script, next);
    // An empty answer means the client has gone, which ends the host.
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
    // A relative link from project/linked to outside, so "linked/evil.txt" would land outside
    // through it.
    fs::create_directory_symlink("../outside", root / "linked");
  }
};

TEST(FileSyncHostileHost, WritesNothingOutsideTheRules) {
  // Twelve paths the project may not take; the expected note counts exactly these twelve. Each
  // appears in the list, has content, and comes unasked as a piece, a change and a deletion.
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
  // keep.txt matches what is on disk, ok/new.txt is new and allowed, and linked/evil.txt goes
  // through the link and must be refused.
  script.list.push_back(entry_of("keep.txt", "keep"));
  script.list.push_back(entry_of("ok/new.txt", "fine"));
  script.list.push_back(entry_of("linked/evil.txt", "evil"));
  script.contents["ok/new.txt"] = "fine";
  script.contents["linked/evil.txt"] = "evil";
  // A piece claiming a size far beyond anything shared, for a file that was asked for.
  script.unasked.push_back(server::FileData{"ok/new.txt", hash_of("fine"), 0,
                                            std::numeric_limits<std::uint64_t>::max(),
                                            bytes_of("fine")});

  net::io_context io;
  // Keeps io.run going on its thread while nothing is queued; released at the end so the thread
  // can finish.
  auto guard = net::make_work_guard(io);
  auto acceptor =
      std::make_shared<tcp::acceptor>(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const HostKeypair keys = generate_host_keypair();
  net::co_spawn(io, scripted_host(acceptor, keys, script), net::detached);
  std::thread thread([&] { io.run(); });

  Sandbox sandbox;
  const auto outside_before = testing::project_tree(sandbox.outside, true);
  {
    JoinRequest request;
    request.url = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    request.host_key = keys.public_key;
    request.name = "Ann";
    auto attempt = [](JoinRequest r) -> net::awaitable<std::optional<Result<Joined, ClientError>>> {
      co_return co_await connect_session(std::move(r));
    };
    // The connection attempt runs on the io thread while this thread blocks on its future.
    auto joined = *net::co_spawn(io, attempt(request), net::use_future).get();
    ASSERT_TRUE(joined) << describe(joined.error());
    testing::FileSyncClient client(std::move(*joined), sandbox.root);
    ASSERT_TRUE(client.start());
    // Runs until FileSync reaches InStep, then settles with a ping, so every unasked message has
    // been handled before the tree is checked.
    ASSERT_TRUE(client.run_until([&] { return client.sync.state == FileSyncState::InStep; }, 10s));
    ASSERT_TRUE(client.settle());

    // Only ok/new.txt is added, with its content intact despite the piece that claimed the largest
    // possible size; nothing else changed.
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
  // Checked after the client's scope has ended, so its destructor has also run.
  EXPECT_EQ(testing::project_tree(sandbox.outside, true), outside_before);
  // With the guard gone and the acceptor closed, io.run runs out of work and the thread can be
  // joined.
  guard.reset();
  acceptor->close();
  thread.join();
}

}  // namespace
}  // namespace velmora
