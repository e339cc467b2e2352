// The plugin inbox: its port file, the "LINK " line that becomes a "link" event, lines that
// don't count, silent and excess connections, and two editors sharing the port file.

#include "net/inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "links/invite_link.hpp"
#include "net/shared_state.hpp"
#include "support/net_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::NetClient;

// The port the port file names; 0 when there is none.
std::uint16_t announced_port(const fs::path& config) {
  auto text = testing::read_file(config / inbox_port_file_name);
  return text ? static_cast<std::uint16_t>(std::stoi(*text)) : 0;
}

// Connects to the inbox and sends `bytes`; the open socket.
net::ip::tcp::socket send_to_inbox(net::io_context& io, std::uint16_t port,
                                   const std::string& bytes) {
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::address_v4::loopback(), port});
  net::write(socket, net::buffer(bytes));
  return socket;
}

std::vector<std::string> links(const NetClient& client) {
  std::vector<std::string> found;
  for (const auto& event : client.events) {
    if (const auto* link = std::get_if<net_event::Link>(&event)) found.push_back(link->link);
  }
  return found;
}

TEST(InboxLine, OnlyATrimmedLinkLineCounts) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {"a link", "LINK velmora://join?n=a#k=b", "velmora://join?n=a#k=b"},
      {"spaces before the prefix", "  \tLINK velmora://x ", "velmora://x"},
      {"spaces after the prefix stay", "LINK   x", "  x"},
      {"the prefix alone", "LINK", std::nullopt},
      {"the prefix and a space, trimmed away", "LINK ", std::nullopt},
      {"lower case", "link velmora://x", std::nullopt},
      {"another word", "OPEN velmora://x", std::nullopt},
      {"not UTF-8", "LINK \xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inbox_link(c.line), c.link);
  }
}

struct InboxTest : ::testing::Test {
  testing::TempDir root;
  fs::path config = root.path() / "config";
  net::io_context io;
};

TEST_F(InboxTest, ALinkLineBecomesOneLinkEvent) {
  NetClient client(testing::test_settings(config));
  start_inbox(*client.handle);
  const std::uint16_t port = announced_port(config);
  ASSERT_NE(port, 0);
  struct stat info {};
  ASSERT_EQ(::stat((config / inbox_port_file_name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // A second start changes nothing.
  start_inbox(*client.handle);
  EXPECT_EQ(announced_port(config), port);

  const std::string link = "velmora://join?n=Game&pk=abc#k=def";
  auto first = send_to_inbox(io, port, "LINK " + link + "\n");
  auto second = send_to_inbox(io, port, "  LINK " + link + "2");
  second.shutdown(net::socket_base::shutdown_send);  // the end of the stream ends the line
  auto lower = send_to_inbox(io, port, "link " + link + "\n");
  auto bare = send_to_inbox(io, port, "LINK\n");
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return links(client).size() >= 2;
  }));
  std::this_thread::sleep_for(200ms);
  client.pump();
  auto got = links(client);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{link, link + "2"}));
  // Nothing is written back; the inbox closes the connection.
  std::string reply;
  boost::system::error_code ec;
  net::read(first, net::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_EQ(reply, "");
}

TEST_F(InboxTest, ALinkIsQueuedEvenWhenTheEventQueueIsFull) {
  NetClient client(testing::test_settings(config));
  start_inbox(*client.handle);
  const std::uint16_t port = announced_port(config);
  ASSERT_NE(port, 0);
  {
    // Scene operations that poll() hasn't taken yet fill the queue: none of them may go.
    client.handle->shared->with_handle([](HandleState&, SharedState& state) {
      for (std::size_t i = 0; i < max_queued_events; ++i) {
        ASSERT_EQ(queue_event(state, net_event::SceneOp{"res://a.tscn", i, 2, 1, {}}), Queued::Yes);
      }
    });
  }
  auto socket = send_to_inbox(io, port, "LINK velmora://join?n=Full\n");
  auto queued_link = [&] {
    return client.handle->shared->with_handle([](HandleState&, SharedState& state) {
      return std::any_of(state.events.begin(), state.events.end(), [](const NetEvent& event) {
        return std::holds_alternative<net_event::Link>(event);
      });
    });
  };
  ASSERT_TRUE(testing::wait_until(queued_link));
  client.pump();
  EXPECT_EQ(links(client), (std::vector<std::string>{"velmora://join?n=Full"}));
  EXPECT_EQ(client.events.size(), max_queued_events + 1);
}

TEST_F(InboxTest, ALongLineIsCutAndASilentConnectionDropped) {
  NetClient client(testing::test_settings(config));
  start_inbox(*client.handle);
  const std::uint16_t port = announced_port(config);
  const std::string long_link(max_inbox_line_bytes + 100, 'x');
  auto silent = send_to_inbox(io, port, "LINK never-finished");
  auto cut = send_to_inbox(io, port, "LINK " + long_link);
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return !links(client).empty();
  }));
  EXPECT_EQ(links(client)[0], long_link.substr(0, max_inbox_line_bytes - 5));
  // The silent one is closed after the read limit without an event.
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  boost::system::error_code ec;
  net::read(silent, net::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_GE(std::chrono::steady_clock::now() - start, inbox_read_limit - 1s);
  client.pump();
  EXPECT_EQ(links(client).size(), 1u);
}

TEST_F(InboxTest, ExcessConnectionsAreClosedAtOnce) {
  NetClient client(testing::test_settings(config));
  start_inbox(*client.handle);
  const std::uint16_t port = announced_port(config);
  std::vector<net::ip::tcp::socket> held;
  for (int i = 0; i < max_inbox_connections; ++i) held.push_back(send_to_inbox(io, port, "LI"));
  std::this_thread::sleep_for(200ms);
  auto extra = send_to_inbox(io, port, "");
  std::string reply;
  boost::system::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  net::read(extra, net::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, net::error::eof);
  // Well before the read limit that an accepted connection would wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, inbox_read_limit - 1s);
  // Once those are done, links come through again: each held one ends, and the inbox's close
  // reaches us after it counted the connection as gone.
  for (auto& socket : held) {
    socket.shutdown(net::socket_base::shutdown_send);
    std::string rest;
    net::read(socket, net::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
  held.clear();
  auto later = send_to_inbox(io, port, "LINK again\n");
  EXPECT_TRUE(testing::wait_until([&] {
    client.pump();
    return links(client) == std::vector<std::string>{"again"};
  }));
}

TEST_F(InboxTest, ThePortFileFollowsTheEditorThatStartedLast) {
  auto first = std::make_unique<NetClient>(testing::test_settings(config));
  auto second = std::make_unique<NetClient>(testing::test_settings(config));
  start_inbox(*first->handle);
  const std::uint16_t first_port = announced_port(config);
  start_inbox(*second->handle);
  const std::uint16_t second_port = announced_port(config);
  EXPECT_NE(first_port, second_port);
  first.reset();  // not its port: the file stays
  EXPECT_EQ(announced_port(config), second_port);
  second.reset();
  EXPECT_FALSE(fs::exists(config / inbox_port_file_name));
}

TEST_F(InboxTest, TheHostsLinkHandOffArrives) {
  // `velmora-host --open-link` reads the port file in its per-user folder: the editor's too.
  const fs::path shared_config = root.path() / "config" / "Velmora";
  NetClient client(testing::test_settings(shared_config));
  start_inbox(*client.handle);
  InviteLink invite;
  invite.n = "Game";
  invite.l = {"10.0.0.1:47777"};
  invite.pk.fill(3);
  invite.k.fill(4);
  const std::string link = encode_invite_link(invite);
  testing::HostProcess sender({"--open-link", link}, root.path());
  EXPECT_EQ(sender.wait_exit(), 0) << sender.out << sender.err;
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return !links(client).empty();
  })) << sender.err;
  EXPECT_EQ(links(client), std::vector<std::string>{link});
}

}  // namespace
}  // namespace velmora
