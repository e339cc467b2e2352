// Two editors in one session of the real velmora-host: the editor status goes out once per
// change, live presence reaches the other side and never lists the own id; and leaving cuts
// short the waits a session can be in.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "net/host_key_fetch.hpp"
#include "net/inbox.hpp"
#include "net/lan_discovery.hpp"
#include "support/net_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostRun;
using testing::NetClient;

std::vector<net_event::State> states_from(const NetClient& client, std::uint16_t id) {
  std::vector<net_event::State> found;
  for (const auto& event : client.events) {
    const auto* state = std::get_if<net_event::State>(&event);
    if (state && state->id == id) found.push_back(*state);
  }
  return found;
}

struct TwoEditors : ::testing::Test {
  testing::TempDir root;
  HostRun host{root.path(), root.path() / "Game"};
  NetClient ann{testing::test_settings(root.path() / "ann")};
  NetClient bo{testing::test_settings(root.path() / "bo")};
  std::uint16_t ann_id = 0, bo_id = 0;

  void SetUp() override {
    ASSERT_EQ(join_local(*ann.handle, host.port, host.link(), "Ann", false), std::nullopt);
    ASSERT_EQ(join_local(*bo.handle, host.port, host.link(), "Bo", false), std::nullopt);
    ASSERT_TRUE(ann.wait_status(SessionState::Connected));
    ASSERT_TRUE(bo.wait_status(SessionState::Connected));
    ann_id = *me(*ann.handle);
    bo_id = *me(*bo.handle);
  }
};

TEST_F(TwoEditors, TheStatusGoesOutOncePerChange) {
  // Right after the welcome the stored (empty) status went out once.
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return !states_from(bo, ann_id).empty();
  }));
  PresenceState status{"Script", "res://main.tscn", {"Player"}, "res://player.gd", ""};
  set_status(*ann.handle, status);
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return states_from(bo, ann_id).size() == 2;
  }));
  EXPECT_EQ(states_from(bo, ann_id)[1].state, status);
  // The same status again, and one that clamps to it, send nothing.
  set_status(*ann.handle, status);
  PresenceState longer = status;
  longer.screen += std::string(100, 'x');
  set_status(*ann.handle, clamp_presence_state(longer));
  set_status(*ann.handle, longer);
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return states_from(bo, ann_id).size() >= 3;
  }));
  std::this_thread::sleep_for(300ms);  // room for a wrong extra one
  bo.pump();
  const auto seen = states_from(bo, ann_id);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].state.screen.size(), max_screen_bytes);
}

TEST_F(TwoEditors, LivePresenceReachesTheOthersOnly) {
  PresenceLive presence{1, {}, {}};
  presence.values[0] = 3.5f;
  presence.ints[3] = -7;
  set_presence(*ann.handle, presence);
  ASSERT_TRUE(testing::wait_until([&] {
    auto people = remote_presence(*bo.handle);
    return people.size() == 1 && people[0].second == presence;
  }));
  EXPECT_EQ(remote_presence(*bo.handle)[0].first, ann_id);
  // Bo's own record never shows in Bo's list.
  set_presence(*bo.handle, presence);
  ASSERT_TRUE(testing::wait_until([&] { return remote_presence(*ann.handle).size() == 1; }));
  for (const auto& [id, record] : remote_presence(*bo.handle)) EXPECT_NE(id, bo_id);
  // An unchanged record isn't sent again: Ann's message count stands still.
  std::this_thread::sleep_for(200ms);
  const auto before = net_stats(*ann.handle).msgs_out;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(net_stats(*ann.handle).msgs_out, before);
  // Leaving removes Ann from Bo's roster and presence.
  stop_session(*ann.handle);
  ASSERT_TRUE(testing::wait_until([&] { return remote_presence(*bo.handle).empty(); }));
}

TEST_F(TwoEditors, SendingNeedsAWelcome) {
  const ClientMessage list = client::ListFiles{};
  EXPECT_TRUE(send_command(*ann.handle, list));
  debug_drop(*ann.handle, 30);
  ASSERT_TRUE(ann.wait_status(SessionState::Reconnecting));
  EXPECT_FALSE(send_command(*ann.handle, list));  // lost: nothing is taken
  // A leave during the 30 s away ends the session at once, not when the time away is up.
  const std::size_t from = ann.events.size();
  stop_session(*ann.handle);
  ASSERT_TRUE(ann.wait_status(SessionState::Idle, "", from, 10s));
}

TEST(NetLeave, ALeaveWhileWaitingForApprovalEndsTheRequest) {
  testing::TempDir root;
  HostRun host(root.path(), root.path() / "Game");
  NetClient client(testing::test_settings(root.path() / "editor"));
  ASSERT_EQ(join_addr(*client.handle, "127.0.0.1:" + std::to_string(host.port), host.key_text(),
                      "Bo", false),
            std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Pending));
  const auto start = std::chrono::steady_clock::now();
  stop_session(*client.handle);
  ASSERT_TRUE(client.wait_status(SessionState::Idle, "", 0, 20s));
  // At once, not after the host's approval limit of minutes (room for a busy machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The host finds the request gone, and says so.
  ASSERT_TRUE(host.process->wait_output(
      [](const std::string& out) {
        return out.find("join request 1 ended: the joiner left while waiting") != std::string::npos;
      },
      20s));
  EXPECT_TRUE(host.command("accept 1", "NO-SUCH-REQUEST 1"));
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

TEST(NetRelease, ReleasingJoinsEveryWorkerBeforeItReturns) {
  testing::TempDir root;
  HostRun host(root.path(), root.path() / "Game");
  const int before = threads_named("velmora");
  auto client = std::make_unique<NetClient>(testing::test_settings(root.path() / "editor"));
  // The workers name themselves once they run.
  EXPECT_TRUE(testing::wait_until(
      [&] { return threads_named("velmora") == before + static_cast<int>(net_worker_count); }));
  ASSERT_EQ(join_local(*client->handle, host.port, host.link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client->wait_status(SessionState::Connected));
  start_inbox(*client->handle);
  start_discovery(*client->handle);
  fetch_host_key(*client->handle, "127.0.0.1:" + std::to_string(host.port));
  client.reset();
  EXPECT_EQ(threads_named("velmora"), before);
}

}  // namespace
}  // namespace velmora
