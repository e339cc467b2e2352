// The built libvelmora.so in the fake editor, joined to the real velmora-host: two editors share
// a script, follow a dropped connection and a removal through poll(), and leave no thread or
// file behind when their instances are freed and the library is unloaded.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "links/invite_link.hpp"
#include "net/net_handle.hpp"
#include "support/fake_editor.hpp"
#include "support/host_harness.hpp"
#include "support/live_library.hpp"
#include "support/net_harness.hpp"

namespace {

namespace fake = velmora::testing::fake;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gdext::Dictionary;
using gdext::Value;
using velmora::testing::EditorClient;
using velmora::testing::field;
using velmora::testing::is;
using velmora::testing::keys;
using velmora::testing::LiveLibraryTest;
using velmora::testing::text;

// The threads of this process, and those named as the network side's workers.
struct Threads {
  int all = 0;
  int network = 0;
};

// The network workers each instance starts.
constexpr int workers_per_instance = static_cast<int>(velmora::net_worker_count);

Threads count_threads() {
  Threads threads;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    ++threads.all;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "velmora") ++threads.network;
  }
  return threads;
}

TEST_F(LiveLibraryTest, TwoEditorsShareAScriptThroughTheHost) {
  velmora::testing::HostRun host(root_.path(), root_.path() / "Game");
  ASSERT_NE(host.port, 0);
  const std::string link = host.link();
  velmora::testing::ConfigHome home(root_.path() / "editor");
  const fs::path editor_config = root_.path() / "editor" / "config" / "Velmora";
  // ThreadSanitizer's runtime starts a thread of its own with the process's first other thread:
  // one started and joined here puts it in the count taken before.
  std::thread([] {}).join();
  const Threads before = count_threads();

  start();
  EditorClient ann = make_client();
  EditorClient bo = make_client();
  EXPECT_EQ(ann.call("is_ready"), Value(true));
  EXPECT_TRUE(velmora::testing::wait_until(
      [] { return count_threads().network == 2 * workers_per_instance; }));

  // Joining: the first events in their order, each Dictionary's keys in theirs.
  EXPECT_EQ(ann.call("join_local", {Value(host.port), Value(link), Value("Ann"), Value(false)}),
            Value(""));
  ASSERT_TRUE(ann.wait_status("connected"));
  ASSERT_TRUE(ann.wait_type("roster"));
  ASSERT_GE(ann.events.size(), 4u);
  const std::vector<std::string> first = ann.types();
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 4),
            (std::vector<std::string>{"status", "welcome", "status", "roster"}));
  EXPECT_EQ(keys(ann.events[0]), (std::vector<std::string>{"type", "state", "message", "session"}));
  EXPECT_EQ(text(field(ann.events[0], "state")), "connecting");
  EXPECT_EQ(text(field(ann.events[0], "session")), "Game");
  EXPECT_EQ(keys(ann.events[1]), (std::vector<std::string>{"type", "you", "session", "resumed"}));
  EXPECT_EQ(field(ann.events[1], "resumed"), Value(false));
  EXPECT_EQ(field(ann.events[1], "you"), ann.call("me"));
  EXPECT_EQ(keys(ann.events[3]), (std::vector<std::string>{"type", "peers"}));
  const auto& peers = std::get<gdext::Array>(field(ann.events[3], "peers").data);
  ASSERT_EQ(peers.size(), 1u);
  const auto& self = std::get<Dictionary>(peers[0].data);
  EXPECT_EQ(keys(self),
            (std::vector<std::string>{"id", "name", "color", "via", "email", "verified", "role"}));
  EXPECT_EQ(
      std::tuple(text(field(self, "name")), text(field(self, "via")), text(field(self, "role"))),
      std::tuple(std::string("Ann"), std::string("this PC"), std::string("owner")));
  EXPECT_EQ(ann.call("my_role"), Value("owner"));

  // The second editor joins by address, without the session's secret, and waits for the
  // owner's approval, which the first one gives from its "requests" event.
  const std::string addr = "127.0.0.1:" + std::to_string(host.port);
  EXPECT_EQ(bo.call("join_addr", {Value(addr), Value(host.key_text()), Value("Bo"), Value(false)}),
            Value(""));
  ASSERT_TRUE(bo.wait_status("pending"));
  auto asked = ann.wait([](const Dictionary& e) {
    return is(e, "requests") && !std::get<gdext::Array>(field(e, "requests").data).empty();
  });
  ASSERT_TRUE(asked);
  const auto& request = std::get<Dictionary>(
      std::get<gdext::Array>(field(ann.events[*asked], "requests").data)[0].data);
  EXPECT_EQ(keys(request),
            (std::vector<std::string>{"id", "name", "email", "via", "has_link", "code"}));
  EXPECT_EQ(text(field(request, "name")), "Bo");
  EXPECT_EQ(ann.call("answer_request",
                     {field(request, "id"), Value(true), Value("EDITOR"), Value(false)}),
            Value(true));
  ASSERT_TRUE(bo.wait_status("connected"));
  EXPECT_NE(bo.call("me"), Value(0));
  EXPECT_EQ(bo.call("my_role"), Value("editor"));
  ASSERT_TRUE(ann.wait([](const Dictionary& e) {
    return is(e, "roster") && std::get<gdext::Array>(field(e, "peers").data).size() == 2;
  }));

  // Both open the script; the relay's copy equals what each editor shows.
  const std::string path = "res://main.gd";
  const std::string start_text = "extends Node\n";
  EXPECT_EQ(ann.call("doc_open", {Value(path), Value(start_text)}), Value(true));
  auto ready = ann.wait_type("doc_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(
      ann.events[*ready],
      (Dictionary{{"type", Value("doc_ready")}, {"path", Value(path)}, {"seeded", Value(true)}}));
  EXPECT_EQ(bo.call("doc_open", {Value(path), Value(start_text)}), Value(true));
  ready = bo.wait_type("doc_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(field(bo.events[*ready], "seeded"), Value(true));
  ann.call("doc_bind", {Value(path)});
  bo.call("doc_bind", {Value(path)});

  // Both type at once; each sees the other's change as edits and both converge.
  const std::string ann_text = "# Ann\n" + start_text;
  const std::string bo_text = start_text + "func _ready():\n\tpass\n";
  const std::string both = "# Ann\n" + start_text + "func _ready():\n\tpass\n";
  EXPECT_EQ(ann.call("doc_local", {Value(path), Value(ann_text), Value(0), Value(5)}), Value(true));
  EXPECT_EQ(bo.call("doc_local", {Value(path), Value(bo_text), Value(-1), Value(0)}), Value(true));
  EXPECT_TRUE(ann.wait_text(path, both));
  EXPECT_TRUE(bo.wait_text(path, both));
  EXPECT_FALSE(std::get<gdext::Array>(bo.call("doc_take_edits", {Value(path)}).data).empty());

  const Value stats = ann.call("net_stats");
  const auto& stats_dict = std::get<Dictionary>(stats.data);
  EXPECT_EQ(keys(stats_dict),
            (std::vector<std::string>{"url", "seconds", "ping_ms", "msgs_in", "msgs_out",
                                      "bytes_in", "bytes_out", "reconnects", "docs"}));
  EXPECT_EQ(field(stats_dict, "url"), Value("ws://127.0.0.1:" + std::to_string(host.port) + "/"));
  EXPECT_EQ(field(stats_dict, "docs"), Value(1));

  // A dropped connection comes back: the resumed welcome re-opens the script, whose shared copy
  // is merged in a later poll and keeps both editors in step.
  std::size_t from = bo.events.size();
  bo.call("debug_drop", {Value(0)});
  auto welcome = bo.wait(
      [](const Dictionary& e) { return is(e, "welcome") && field(e, "resumed") == Value(true); },
      from);
  ASSERT_TRUE(welcome);
  auto reconnecting = bo.wait_status("reconnecting", from);
  ASSERT_TRUE(reconnecting);
  EXPECT_LT(*reconnecting, *welcome);
  auto resynced = bo.wait_type("doc_resynced", *welcome);
  ASSERT_TRUE(resynced);
  EXPECT_EQ(bo.events[*resynced],
            (Dictionary{{"type", Value("doc_resynced")}, {"path", Value(path)}}));
  const std::string after = both + "# again\n";
  EXPECT_EQ(ann.call("doc_local", {Value(path), Value(after), Value(-1), Value(-1)}), Value(true));
  EXPECT_TRUE(bo.wait_text(path, after));
  EXPECT_EQ(field(std::get<Dictionary>(bo.call("net_stats").data), "reconnects"), Value(1));

  // Removed by the owner: "disconnected", the documents closed, and no retry.
  from = bo.events.size();
  EXPECT_EQ(ann.call("remove_peer", {bo.call("me"), Value(false)}), Value(true));
  auto removed = bo.wait_status("disconnected", from);
  ASSERT_TRUE(removed);
  EXPECT_EQ(bo.call("doc_paths"), Value(gdext::Strings{}));
  std::this_thread::sleep_for(2500ms);  // a retry would come 1 s after a loss
  bo.poll();
  for (std::size_t i = *removed + 1; i < bo.events.size(); ++i) {
    EXPECT_FALSE(is(bo.events[i], "status") || is(bo.events[i], "welcome"))
        << text(field(bo.events[i], "type"));
  }
  EXPECT_EQ(bo.call("me"), Value(0));

  // Freeing an instance ends its network side and takes the inbox's port file with it.
  ann.call("start_inbox");
  const fs::path port_file = editor_config / "plugin_inbox.port";
  EXPECT_TRUE(velmora::testing::wait_until([&] { return fs::exists(port_file); }));
  // (A worker that resolved a name also started the resolver's own thread, named alike.)
  const Threads two = count_threads();
  free_client(ann);
  EXPECT_FALSE(fs::exists(port_file));
  const Threads one = count_threads();
  EXPECT_GE(one.network, workers_per_instance);
  EXPECT_LE(one.network, two.network - workers_per_instance);
  EXPECT_EQ(two.all - one.all, two.network - one.network);
  free_client(bo);
  EXPECT_EQ(count_threads().network, 0);

  stop_and_unload();
  EXPECT_EQ(count_threads().all, before.all);
  EXPECT_EQ(fake::editor().printed.size(), 0u);
}

TEST_F(LiveLibraryTest, FreeingDuringADriveReadThatNeverAnswersLeavesNoThread) {
  velmora::testing::ConfigHome home(root_.path() / "editor");
  // A Drive that takes the connection and never answers it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor drive(io, {boost::asio::ip::address_v4::loopback(), 0});
  std::thread([] {}).join();  // ThreadSanitizer's own thread, as above
  const Threads before = count_threads();

  start();
  EditorClient ann = make_client();
  // Set after the instance started, so that it makes no Google account; the session task reads
  // the configuration at each attempt.
  const fs::path config = root_.path() / "google.json";
  std::ofstream(config) << R"({"client_id":"1-a.apps.googleusercontent.com",)"
                        << R"("client_secret":"s","api_key":"api","endpoints":{"drive":)"
                        << R"("http://127.0.0.1:)" << drive.local_endpoint().port()
                        << R"(/drive/v3"}})";
  ::setenv("VELMORA_GOOGLE_CONFIG", config.c_str(), 1);
  velmora::InviteLink link;
  link.n = "Game";
  link.l = {"127.0.0.1:1"};
  link.s = "file-1";
  link.pk.fill(7);
  link.k.fill(9);
  EXPECT_EQ(
      ann.call("join_link", {Value(velmora::encode_invite_link(link)), Value("Ann"), Value(false)}),
      Value(std::string()));
  boost::asio::ip::tcp::socket reader = drive.accept();  // the address-file read is in flight
  ::unsetenv("VELMORA_GOOGLE_CONFIG");

  free_client(ann);
  EXPECT_EQ(count_threads().all, before.all);
  stop_and_unload();
  std::this_thread::sleep_for(3s);  // a thread left running code of the library would crash us
  EXPECT_EQ(count_threads().all, before.all);
}

}  // namespace
