/*
 * Hands a session link to a local inbox listener. read_inbox_port finds the listener's port in a
 * small file, and parse_inbox_port trims and checks its text. send_link_to_inbox then connects
 * over loopback on a private io_context and writes the line built by inbox_line. One timer bounds
 * the connect and the write together.
 */
#include "host/plugin_inbox.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <sstream>

#include "host/options.hpp"

namespace velmora {

namespace net = boost::asio;

std::optional<std::uint16_t> parse_inbox_port(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  // Keeps the span from the first to the last non-space character: " 4321\n" becomes "4321".
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  return parse_port(text);
}

std::optional<std::uint16_t> read_inbox_port(const std::filesystem::path& config_dir) {
  std::ifstream in(config_dir / inbox_port_file_name, std::ios::binary);
  if (!in) return std::nullopt;
  // A port file is a few bytes; anything much longer isn't one.
  constexpr std::size_t max_port_file_bytes = 4096;
  // One byte more than the limit is requested, so an oversized file is told apart from one of
  // exactly 4096 bytes.
  std::string text(max_port_file_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read at end of file sets failbit, not badbit, so only bad() marks a read error here.
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > max_port_file_bytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_inbox_port(text);
}

std::string inbox_line(std::string_view link) {
  std::string line = "LINK ";
  line += link;
  line += '\n';
  return line;
}

bool send_link_to_inbox(std::uint16_t port, std::string_view link,
                        std::chrono::milliseconds limit) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  // One deadline covers both steps: with 500 ms, a connect taking 400 ms leaves 100 ms for the
  // write.
  net::steady_timer deadline(io, limit);
  auto line = inbox_line(link);
  bool sent = false;
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) socket.close();  // ends the connect or the write with an error
  });
  socket.async_connect({net::ip::address_v4::loopback(), port},
                       [&](const boost::system::error_code& ec) {
                         // Cancelling the timer on failure lets io.run return at once instead of
                         // waiting out the limit.
                         if (ec) return (void)deadline.cancel();
                         net::async_write(socket, net::buffer(line),
                                          [&](const boost::system::error_code& wec, std::size_t) {
                                            sent = !wec;
                                            deadline.cancel();
                                          });
                       });
  // Returns when the connect, the write and the timer have all finished or been cancelled; sent
  // stays false unless the write completed without error.
  io.run();
  boost::system::error_code ignored;
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  return sent;
}

}  // namespace velmora
