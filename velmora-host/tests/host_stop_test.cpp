// The end of a host's run: Ctrl-C or SIGTERM ends the real program within a second even when
// every thread but its main thread is stuck (as a worker busy with one long step is), and no
// upload's temporary file outlives the run, however it ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "client/connection.hpp"
#include "files/file_hash.hpp"
#include "links/invite_link.hpp"
#include "platform/stop_signals.hpp"
#include "support/hang_limit.hpp"
#include "support/host_harness.hpp"
#include "support/stuck_threads.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How soon after a stop signal the host must have ended.
constexpr auto stop_limit = testing::hang_limit(1000ms);

struct StopHost : testing::HostRunFixture {
  StopHost() : HostRunFixture("Stop") {}

  // A running headless host and its port.
  std::pair<std::unique_ptr<testing::HostProcess>, std::string> start() {
    auto host =
        std::make_unique<testing::HostProcess>(args({"--headless", "--offline"}), root.path());
    EXPECT_TRUE(host->wait_output([](const std::string& out) {
      return out.find(" on port ") != std::string::npos;
    })) << host->out
        << host->err;
    return {std::move(host), testing::port_from_banner(host->out)};
  }

  // A join from this computer with the link: the host's own editor, let in at once.
  JoinRequest request(const std::string& port) {
    JoinRequest request;
    request.url = "ws://127.0.0.1:" + port + "/";
    request.host_key = *decode_key32(testing::public_key_text(config / "host_key.bin"));
    const auto secret = testing::read_file(session_file("secret"));
    EXPECT_TRUE(secret && secret->size() == 32);
    request.secret.emplace();
    std::copy(secret->begin(), secret->end(), request.secret->begin());
    request.name = "Uploader";
    return request;
  }

  // The relay's temporary upload files in the project.
  std::vector<std::string> upload_files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(project / ".godot" / "velmora_tmp", ignored)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("up-")) names.push_back(name);
    }
    return names;
  }
};

// Sends `signal` and waits for the host's end while collecting its held threads; how long the
// end took, none when it didn't come within `stop_limit`.
std::optional<std::chrono::milliseconds> stop_with(testing::HostProcess& host, int signal,
                                                   testing::StuckThreads* stuck) {
  const auto sent = Clock::now();
  host.signal(signal);
  while (Clock::now() - sent < stop_limit) {
    if (stuck) stuck->collect_ended();
    if (!host.running()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    }
    host.drain(2ms);
  }
  return std::nullopt;
}

// Holds every thread of the host but its main thread and its stop-signal watch; null (and the
// test is skipped) where this system doesn't allow tracing.
std::unique_ptr<testing::StuckThreads> hold_threads(testing::HostProcess& host) {
  auto stuck = std::make_unique<testing::StuckThreads>(
      host.pid, std::vector<std::string>{platform::stop_signal_thread_name});
  if (!stuck->ok()) return nullptr;
  return stuck;
}

// ThreadSanitizer's runtime keeps state that every thread's locks, allocations and thread starts
// go through under locks of its own; a thread held inside it (collecting a stack, say) keeps one
// of them, and the stop's own thread then waits for it whatever the host does.
#if defined(__SANITIZE_THREAD__)
constexpr bool held_threads_can_hold_the_sanitizer = true;
#elif defined(__has_feature)
constexpr bool held_threads_can_hold_the_sanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool held_threads_can_hold_the_sanitizer = false;
#endif

TEST_F(StopHost, AStopSignalEndsTheHostWithinASecondWhenEveryOtherThreadIsStuck) {
  if (held_threads_can_hold_the_sanitizer) {
    GTEST_SKIP() << "under ThreadSanitizer a held thread can hold the sanitizer's own locks";
  }
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    auto [host, port] = start();
    auto stuck = hold_threads(*host);
    if (!stuck) GTEST_SKIP() << "this system doesn't let a test trace its child";
    ASSERT_GT(stuck->count(), 0u);
    auto took = stop_with(*host, signal, stuck.get());
    stuck.reset();
    ASSERT_TRUE(took) << "the host was still running " << stop_limit.count() << " ms after "
                      << "the signal";
    std::printf("stopped %d ms after the signal with %s\n", static_cast<int>(took->count()),
                signal == SIGINT ? "SIGINT" : "SIGTERM");
    EXPECT_EQ(host->wait_exit(), 0) << host->err;
  }
}

// Joins and sends the first half of an upload, then stays connected. The relay handles a
// peer's messages in order, each file job to its end, so the answer to the listing after the
// piece means the piece is written.
net::awaitable<void> upload_half(JoinRequest request, std::atomic<int>& stage) {
  auto joined = co_await connect_session(std::move(request));
  if (!joined) {
    stage = -1;
    co_return;
  }
  const Bytes content(2 * 1048576, 0x5a);
  const Hash32 hash = hash_bytes(content);
  const ClientMessage first = client::PutFile{"assets/big.bin", hash, 0, content.size(),
                                              Bytes(content.begin(), content.begin() + 1048576)};
  const ClientMessage list = client::ListFiles{};
  if (!co_await send_message(joined->sender, first) ||
      !co_await send_message(joined->sender, list)) {
    stage = -1;
    co_return;
  }
  while (auto message = co_await receive_message(joined->receiver)) {
    if (std::holds_alternative<server::FilesList>(*message)) stage = 1;
  }
}

TEST_F(StopHost, NoUploadLeavesItsTemporaryFileWhenTheHostStops) {
  for (bool stuck_threads : {false, true}) {
    SCOPED_TRACE(stuck_threads ? "every other thread stuck" : "an orderly stop");
    auto [host, port] = start();
    testing::ClientRuntime clients;
    std::atomic<int> stage{0};
    net::co_spawn(clients.io, upload_half(request(port), stage), net::detached);
    ASSERT_TRUE(testing::wait_until([&] { return stage != 0; }));
    ASSERT_EQ(stage, 1);
    ASSERT_EQ(upload_files().size(), 1u);
    std::unique_ptr<testing::StuckThreads> stuck;
    if (stuck_threads) {
      stuck = hold_threads(*host);
      if (!stuck) GTEST_SKIP() << "this system doesn't let a test trace its child";
    }
    auto took = stop_with(*host, SIGTERM, stuck.get());
    stuck.reset();
    ASSERT_TRUE(took);
    EXPECT_EQ(host->wait_exit(), 0) << host->err;
    EXPECT_EQ(upload_files(), std::vector<std::string>{});
  }
}

TEST_F(StopHost, AStartDeletesTheUploadsAnEarlierRunLeftAndNothingElse) {
  const auto temp = project / ".godot" / "velmora_tmp";
  fs::create_directories(temp);
  for (const char* name : {"up-2-5", "dl-77-1", "notes.txt"}) {
    std::FILE* file = std::fopen((temp / name).c_str(), "w");
    ASSERT_TRUE(file);
    std::fclose(file);
  }
  auto [host, port] = start();
  EXPECT_EQ(upload_files(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(temp / "dl-77-1"));
  EXPECT_TRUE(fs::exists(temp / "notes.txt"));
  host->close_input();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err;
}

}  // namespace
}  // namespace velmora
