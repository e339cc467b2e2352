// A real client joins the real velmora-host program with its invite link, waits for approval
// and is let in by "accept" on the host's standard input; the probes answer on the same port.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/connection.hpp"
#include "links/invite_link.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

// One plain HTTP request to the relay's port; the whole reply.
std::string probe(const std::string& port, const std::string& path) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  // std::stoi throws if the port text isn't a number.
  socket.connect({net::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port))});
  // The request sends no "Connection: close".
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  net::write(socket, net::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the server closes the connection; the end-of-file error lands in ec and is
  // ignored, so the reply is whatever arrived before that.
  net::read(socket, net::dynamic_buffer(reply), ec);
  return reply;
}

TEST(HostProbes, HealthAndHostKeyAnswerOnTheRelayPort) {
  testing::TempDir root;
  fs::create_directories(root.path() / "p");
  testing::HostProcess host(testing::lan_args(root.path() / "p", {"--headless"}), root.path());
  // Waiting for the banner makes sure the port is known and the relay is already listening.
  ASSERT_TRUE(host.wait_output(
      [](const std::string& o) { return o.find(" on port ") != std::string::npos; }));
  auto port = testing::port_from_banner(host.out);
  auto health = probe(port, "/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  // The body of /health is the text "ok".
  EXPECT_TRUE(health.ends_with("\r\n\r\nok")) << health;
  auto public_key = testing::public_key_text(root.path() / "config" / "Velmora" / "host_key.bin");
  // The /hostkey body must equal the public key text taken from the saved key file.
  EXPECT_TRUE(probe(port, "/hostkey").ends_with("\r\n\r\n" + public_key));
  host.signal(SIGINT);
  // SIGINT ends a headless host with status 0.
  EXPECT_EQ(host.wait_exit(), 0);
}

// A folder name that isn't UTF-8 gives a session name with U+FFFD in its place: the hello
// carrying it decodes, so a client can join at all.
struct OddFolderName : testing::HostRunFixture {
  OddFolderName() : HostRunFixture("G\xffme") {}
};

TEST_F(OddFolderName, SessionNameIsRepairedSoTheHelloDecodes) {
  testing::HostProcess host(args({"--headless", "--offline"}), root.path());
  ASSERT_TRUE(host.wait_output([](const std::string& o) {
    return o.find("Session \"G\xEF\xBF\xBDme\" on port ") != std::string::npos;
  })) << host.out
      << host.err;
  // The secret file is read raw; it has to be 32 bytes to fill the request's fixed-size secret.
  const auto secret = testing::read_file(session_file("secret"));
  ASSERT_TRUE(secret && secret->size() == 32);
  JoinRequest request;
  request.url = "ws://127.0.0.1:" + testing::port_from_banner(host.out) + "/";
  request.host_key = *decode_key32(testing::public_key_text(config / "host_key.bin"));
  request.secret.emplace();
  std::copy(secret->begin(), secret->end(), request.secret->begin());
  request.name = "Ann";

  net::io_context io;
  std::optional<Result<Joined, ClientError>> joined;
  // The join runs as a coroutine on io. After a successful join the connection is closed, so io
  // runs out of work and run_for returns before its limit.
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        joined.emplace(co_await connect_session(request));
        if (*joined) co_await close_connection((*joined)->sender);
      },
      net::detached);
  // If the join hangs, joined stays empty after 10 seconds and the assert below reports it.
  io.run_for(10s);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << describe(joined->error());
  // The client gets the repaired name, the same text the banner printed.
  EXPECT_EQ((*joined)->session, "G\xEF\xBF\xBDme");
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);
}

// A client whose sockets live in the namespace: its thread enters it before running.
struct NamespaceClient {
  // io runs only on thread, which enters the namespace before running, so every socket the
  // coroutine opens belongs to the namespace.
  net::io_context io;
  // The timer never expires by itself; only leave cancels it, which lets the coroutine go on to
  // close the connection.
  net::steady_timer release{io, net::steady_timer::time_point::max()};
  std::thread thread;
  // The io thread writes it and the test thread polls it through wait_until, hence atomic.
  std::atomic<int> stage{0};  // 1 waiting for approval, 2 joined, 3 failed
  std::string error;

  void start(const testing::NetNamespace& netns, JoinRequest request) {
    // The host calls this when it answers that approval is pending.
    request.on_pending = [this](const std::string&) { stage = 1; };
    net::co_spawn(io, run(std::move(request)), net::detached);
    // netns is captured by reference and has to outlive the thread; the test declares it before
    // the client, so it is destroyed after it.
    thread = std::thread([this, &netns] { netns.run_inside([this] { io.run(); }); });
  }
  net::awaitable<void> run(JoinRequest request) {
    auto joined = co_await connect_session(std::move(request));
    if (!joined) {
      // error is written before stage becomes 3, so a reader that sees 3 also sees the message.
      error = describe(joined.error());
      stage = 3;
      co_return;
    }
    stage = 2;
    // as_tuple turns the cancellation into a value instead of an exception, so the coroutine goes
    // on to close the connection.
    co_await release.async_wait(net::as_tuple(net::use_awaitable));
    co_await close_connection(joined->sender);
  }
  void leave() {
    // The cancel is posted into io so it runs on the io thread. Once the coroutine finishes, io
    // has no work left, run returns, and join completes.
    net::post(io, [this] { release.cancel(); });
    if (thread.joinable()) thread.join();
  }
  ~NamespaceClient() {
    // stop ends run even while the coroutine still waits, for tests that fail before calling
    // leave.
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(HostJoin, AcceptOnStandardInputLetsAWaitingJoinerIn) {
  testing::TempDir root;
  fs::create_directories(root.path() / "Game");
  testing::NetNamespace netns;
  // The namespace couldn't be set up here, so the test is skipped instead of failing.
  if (!netns.ok) GTEST_SKIP() << "needs root and `ip netns`";
  testing::HostProcess host(testing::lan_args(root.path() / "Game", {"--headless"}), root.path(),
                            &netns);
  auto invite = host.wait_line("INVITE ");
  ASSERT_TRUE(invite) << host.out << host.err;
  // substr(7) drops "INVITE ".
  auto link = parse_invite_link(invite->substr(7));
  ASSERT_TRUE(link);

  NamespaceClient client;
  JoinRequest request;
  // The first address listed in the link.
  request.url = "ws://" + link->l.front();
  request.host_key = link->pk;
  request.secret = link->k;
  request.name = "Ann";
  client.start(netns, request);

  auto asked = host.wait_line("REQUEST ");
  ASSERT_TRUE(asked) << host.out;
  // The request id is 1; the code after it varies from run to run.
  EXPECT_TRUE(asked->starts_with("REQUEST 1 code ")) << *asked;
  EXPECT_TRUE(asked->ends_with(" Ann <no Google sign-in> via LAN")) << *asked;
  EXPECT_TRUE(testing::wait_until([&] { return client.stage == 1; }));

  // send_line returns a position in the output; the waits below look only past it, so older lines
  // can't match.
  auto before = host.send_line("accept 1");
  EXPECT_TRUE(host.wait_line("ANSWERED 1", before));
  ASSERT_TRUE(testing::wait_until([&] { return client.stage >= 2; }));
  ASSERT_EQ(client.stage, 2) << client.error;
  auto people = host.wait_line("PEOPLE ", before);
  ASSERT_TRUE(people);
  // An accept without a role gives this joiner editor here.
  EXPECT_EQ(*people, "PEOPLE Ann#1(LAN, editor)");

  // A second accept of a request that has already been answered is refused.
  EXPECT_TRUE(host.reply_to("accept 1", "NO-SUCH-REQUEST 1"));

  // The host changes the person's role, then removes them.
  before = host.send_line("role 1 viewer");
  EXPECT_TRUE(host.wait_line("ANSWERED 1", before));
  auto demoted = host.wait_line("PEOPLE Ann#1(LAN, viewer)", before);
  EXPECT_TRUE(demoted);
  // reply_to sends a line and returns the first reply that starts with the given prefix.
  auto refused = host.reply_to("role 1 owner", "NOT-ALLOWED ");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "NOT-ALLOWED there's only one owner: the host");

  before = host.send_line("remove 1");
  EXPECT_TRUE(host.wait_line("ANSWERED 1", before));
  client.leave();
  // An empty PEOPLE list appears once the removed client has disconnected.
  EXPECT_TRUE(host.wait_output(
      [&](const std::string& o) { return o.find("PEOPLE \n", before) != std::string::npos; }));
  // Removing the same id again is refused because they are gone.
  EXPECT_TRUE(host.reply_to("remove 1", "NOT-ALLOWED they already left"));
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora
