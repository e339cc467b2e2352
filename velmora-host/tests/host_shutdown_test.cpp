// The host shuts down cleanly with everything going at once: a connected peer, a joiner waiting
// for approval, file jobs running on the blocking pool, and lines arriving on standard input
// while it stops. Built with AddressSanitizer and UndefinedBehaviorSanitizer (make test-asan),
// this is the check that nothing bound to the runtime is used after the runtime is gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "client/connection.hpp"
#include "files/file_hash.hpp"
#include "links/invite_link.hpp"
#include "platform/signals.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Bytes of the file the peer uploads while the host stops, sent in pieces of a mebibyte.
constexpr std::size_t upload_bytes = 24 * 1048576;
constexpr std::size_t piece_bytes = 1048576;

struct BusyHost : testing::HostRunFixture {
  BusyHost() : HostRunFixture("Busy") {}

  JoinRequest request(const std::string& port, const std::string& name, bool with_link) {
    JoinRequest request;
    request.url = "ws://127.0.0.1:" + port + "/";
    request.host_key = *decode_key32(testing::public_key_text(config / "host_key.bin"));
    if (with_link) {
      const auto secret = testing::read_file(session_file("secret"));
      EXPECT_TRUE(secret && secret->size() == 32);
      request.secret.emplace();
      std::copy(secret->begin(), secret->end(), request.secret->begin());
    }
    request.name = name;
    return request;
  }
};

// The peer joins, then sends the whole upload; `sent` turns true after its last piece.
net::awaitable<void> join_and_upload(JoinRequest request, std::atomic<int>& stage) {
  auto joined = co_await connect_session(std::move(request));
  if (!joined) {
    stage = -1;
    co_return;
  }
  stage = 1;
  const Bytes content(upload_bytes, 0x5a);
  const Hash32 hash = hash_bytes(content);
  for (std::size_t offset = 0; offset < content.size(); offset += piece_bytes) {
    // Named, not a temporary inside co_await: GCC 12 may destroy such a temporary twice.
    const ClientMessage message =
        client::PutFile{"assets/big.bin", hash, offset, content.size(),
                        Bytes(content.begin() + offset, content.begin() + offset + piece_bytes)};
    auto sent = co_await send_message(joined->sender, message);
    if (!sent) co_return;
  }
  stage = 2;
  // Stay connected: the host ends the connection when it stops.
  while (co_await receive_message(joined->receiver)) {
  }
}

// A joiner without the link: it is asked about and waits.
net::awaitable<void> join_and_wait(JoinRequest request, std::atomic<bool>& pending) {
  request.on_pending = [&pending](const std::string&) { pending = true; };
  co_await connect_session(std::move(request));
}

TEST_F(BusyHost, StopsCleanlyWithPeersWaitingJoinersFileJobsAndInputGoing) {
  platform::ignore_broken_pipe();  // the host's input closes under our last lines
  testing::HostProcess host(args({"--headless", "--offline"}), root.path());
  ASSERT_TRUE(host.wait_output([](const std::string& out) {
    return out.find(" on port ") != std::string::npos;
  })) << host.out
      << host.err;
  const std::string port = testing::port_from_banner(host.out);

  testing::ClientRuntime clients;
  auto& io = clients.io;
  std::atomic<int> uploader{0};
  std::atomic<bool> waiting{false};
  net::co_spawn(io, join_and_upload(request(port, "Uploader", true), uploader), net::detached);
  ASSERT_TRUE(testing::wait_until([&] { return uploader != 0; }));
  ASSERT_EQ(uploader, 1);
  net::co_spawn(io, join_and_wait(request(port, "Waiter", false), waiting), net::detached);
  ASSERT_TRUE(testing::wait_until([&] { return waiting.load(); }));

  // Stop as soon as the last piece is out: the host is still writing pieces on its pool.
  ASSERT_TRUE(testing::wait_until([&] { return uploader == 2; }, 60s));
  host.signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (host.running() && std::chrono::steady_clock::now() < deadline) {
    host.send_line("newlink");
    host.drain(5ms);
  }
  EXPECT_EQ(host.wait_exit(), 0) << host.err;
  EXPECT_EQ(host.err.find("Sanitizer"), std::string::npos) << host.err;
  EXPECT_EQ(host.err.find("runtime error"), std::string::npos) << host.err;
}

}  // namespace
}  // namespace velmora
