#include "net/inbox.hpp"
#include "async/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"
#include "net/net_handle.hpp"
#include "platform/secure_file.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::ip::tcp;

// Reads up to the first line break, the end of the stream, an error or the byte limit; what
// arrived before any of them.
net::awaitable<std::string> read_line(tcp::socket& socket) {
  std::string bytes;
  // The buffer's maximum size caps what is read; the error of async_read_until (limit reached,
  // eof, reset) is ignored, so whatever arrived is still used.
  auto buffer = net::dynamic_buffer(bytes, max_inbox_line_bytes);
  (void)co_await net::async_read_until(socket, buffer, '\n', use_tuple);
  // Bytes after the newline, which the read may also have taken, are dropped.
  if (auto end = bytes.find('\n'); end != std::string::npos) bytes.resize(end);
  if (bytes.size() > max_inbox_line_bytes) bytes.resize(max_inbox_line_bytes);
  co_return bytes;
}

net::awaitable<void> serve_connection(tcp::socket socket, SharedRef shared,
                                      std::shared_ptr<std::atomic<int>> open) {
  // When the time limit passes the result is empty, and the connection ends with no event.
  auto line = co_await within(inbox_read_limit, read_line(socket));
  --*open;  // before the close: a sender that saw its connection end finds its place free
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!line) co_return;
  auto link = inbox_link(*line);
  // A line without the LINK prefix, or one that isn't valid UTF-8, is dropped silently.
  if (!link) co_return;
  // The person clicked it: it is never dropped, however full the queue is.
  shared->with_handle([&](HandleState&, SharedState& state) {
    queue_event_always(state, net_event::Link{std::move(*link)});
  });
}

net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, SharedRef shared) {
  auto open = std::make_shared<std::atomic<int>>(0);
  while (true) {
    auto [ec, socket] = co_await listener->async_accept(use_tuple);
    // would_block and try_again only retry the accept; any other error ends the loop, and because
    // handle.inbox stays set, start_inbox won't start another.
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) co_return;
    if (*open >= max_inbox_connections) continue;  // closed as `socket` goes
    // The count goes up here and down in serve_connection, so at most max_inbox_connections (4)
    // are served at once; a fifth is closed unread.
    ++*open;
    net::co_spawn(listener->get_executor(), serve_connection(std::move(socket), shared, open),
                  [](std::exception_ptr) {});
  }
}

// No config folder means no port file, though the inbox still listens.
std::optional<std::filesystem::path> port_file(const NetHandle& handle) {
  auto dir = settings_config_dir(handle.settings);
  if (!dir) return std::nullopt;
  return *dir / inbox_port_file_name;
}

}  // namespace

std::optional<std::string> inbox_link(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(line);
  // e.g. "  LINK abc \n" trims to "LINK abc" and gives "abc"; a bare "LINK " trims to "LINK",
  // which is too short, and gives none.
  if (trimmed.size() < 5 || !trimmed.starts_with("LINK ")) return std::nullopt;
  return std::string(trimmed.substr(5));
}

void start_inbox(NetHandle& handle) {
  std::lock_guard lock(handle.inbox_mutex);
  // A call while an inbox exists does nothing; after a failed open, bind or listen handle.inbox
  // stays empty, so a later call tries again.
  if (handle.inbox) return;
  auto listener = std::make_shared<tcp::acceptor>(*handle.runtime->io);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which local_endpoint then reports.
  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  listener->open(loopback.protocol(), ec);
  if (!ec) listener->bind(loopback, ec);
  if (!ec) listener->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return;
  const auto local = listener->local_endpoint(ec);
  if (ec) return;
  if (auto path = port_file(handle)) {
    (void)platform::write_owner_only_file(*path, std::to_string(local.port()));
  }
  net::co_spawn(*handle.runtime->io, accept_loop(listener, handle.shared),
                [](std::exception_ptr) {});
  handle.inbox = InboxSlot{local.port()};
}

void remove_inbox_port_file(NetHandle& handle) {
  std::lock_guard lock(handle.inbox_mutex);
  // The slot is cleared first, so the inbox is forgotten even when the file is missing, unreadable
  // or no longer matches.
  auto slot = std::exchange(handle.inbox, std::nullopt);
  if (!slot) return;
  auto path = port_file(handle);
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // A file that now holds a different port, e.g. one written by another running editor, is left
  // alone.
  if (text != std::to_string(slot->port)) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

}  // namespace velmora
