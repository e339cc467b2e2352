// The sending side of the editor's invite inbox: the port file's rules and the one line.
#include "host/plugin_inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <fstream>
#include <thread>

#include "support/host_harness.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The text is trimmed of spaces, tabs and line ends and must then be one decimal number from 0 to
// 65535 with an optional plus. Hex, a lone sign, two numbers, non-UTF-8 bytes and a 40-digit
// overflow give no port.
TEST(InboxPort, ReadsADecimalPortWithSurroundingSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"plain", "51234", 51234},
      {"line end", "51234\r\n", 51234},
      {"spaces and tabs", " \t51234 \n", 51234},
      {"plus", "+80", 80},
      {"zero", "0", 0},
      {"largest", "65535", 65535},
      {"too large", "65536", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \r\n", std::nullopt},
      {"sign only", "+", std::nullopt},
      {"two numbers", "1 2", std::nullopt},
      {"hex", "0x50", std::nullopt},
      {"not UTF-8", "80\xff", std::nullopt},
      {"many digits", std::string(40, '9'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_inbox_port(c.text), c.port);
  }
}

TEST(InboxPort, AMissingFileHasNoPort) {
  testing::TempDir dir;
  EXPECT_EQ(read_inbox_port(dir.path()), std::nullopt);
  // read_inbox_port reads plugin_inbox.port in the given folder, and the same trimming applies to
  // the file's text.
  std::ofstream(dir.path() / "plugin_inbox.port") << "4242\r\n";
  EXPECT_EQ(read_inbox_port(dir.path()), 4242);
}

// A loopback listener that keeps what one connection sent until it closed.
struct Inbox {
  net::io_context io;
  // Port 0 makes the system choose a free loopback port, which port() reads back.
  net::ip::tcp::acceptor acceptor{io, {net::ip::address_v4::loopback(), 0}};
  std::string received;
  // The thread is declared last, so it starts only after the acceptor is bound and received
  // exists.
  std::thread thread{[this] {
    auto socket = acceptor.accept();
    boost::system::error_code ec;
    // The error code absorbs the end-of-file that ends the read.
    net::read(socket, net::dynamic_buffer(received), ec);  // until the sender closes
  }};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  ~Inbox() {
    if (thread.joinable()) thread.join();
  }
};

TEST(InboxSend, SendsTheLinkUnchangedOnOneLineAndCloses) {
  Inbox inbox;
  std::string link = "  velmora://join?n=caf%C3%A9&pk=x#k=y  ";  // not trimmed, not re-encoded
  EXPECT_TRUE(send_link_to_inbox(inbox.port(), link));
  // Joining first means received is complete and no longer written by the listener thread.
  inbox.thread.join();
  EXPECT_EQ(inbox.received, "LINK " + link + "\n");
}

TEST(InboxSend, FailsQuicklyWhereNothingListens) {
  // The port of an acceptor that has just closed, and port 0, both have no listener; both sends
  // together must fail within one second.
  std::uint16_t port = 0;
  {
    net::io_context io;
    net::ip::tcp::acceptor closed(io, {net::ip::address_v4::loopback(), 0});
    port = closed.local_endpoint().port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(send_link_to_inbox(port, "velmora://join"));
  EXPECT_FALSE(send_link_to_inbox(0, "velmora://join"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace velmora
