// The stalling proxy: it forwards both ways, holds everything while stalled without closing,
// passes it on in order once resumed, and a cut closes the client's side.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "support/stall_proxy.hpp"

namespace velmora::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Echoes one connection on a thread of its own; the target behind the proxy.
struct EchoServer {
  EchoServer() : acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0}) {
    thread = std::thread([this] {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      char byte = 0;
      boost::system::error_code ec;
      while (net::read(socket, net::buffer(&byte, 1), ec) == 1) {
        net::write(socket, net::buffer(&byte, 1), ec);
      }
    });
  }
  ~EchoServer() { thread.join(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  net::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
};

std::string read_bytes(tcp::socket& socket, std::size_t count) {
  std::string got(count, '\0');
  net::read(socket, net::buffer(got));
  return got;
}

TEST(StallProxy, HoldsBothWaysWithoutACloseThenPassesItOnOrACutEndsIt) {
  EchoServer echo;
  StallProxy proxy(echo.port());
  net::io_context ioc;
  tcp::socket client(ioc);
  client.connect({net::ip::make_address("127.0.0.1"), proxy.port()});
  net::write(client, net::buffer(std::string("ab")));
  EXPECT_EQ(read_bytes(client, 2), "ab");
  EXPECT_EQ(proxy.connections(), 1u);

  // Stalled: nothing comes back, and the connection stays open.
  proxy.stall();
  net::write(client, net::buffer(std::string("cd")));
  client.non_blocking(true);
  char byte = 0;
  boost::system::error_code ec;
  client.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::would_block);
  client.non_blocking(false);

  // Resumed: what was held goes on, in order.
  proxy.resume();
  EXPECT_EQ(read_bytes(client, 2), "cd");

  // Cut: the client's side is closed.
  proxy.cut();
  client.read_some(net::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace velmora::testing
