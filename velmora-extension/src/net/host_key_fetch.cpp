/*
 * Fetches a host's public key over plain HTTP from a relay address and reports the outcome as a
 * host-key event. fetch_host_key trims the address and spawns fetch_host_key_task on the runtime.
 * The task races fetch_host_key_job against host_key_fetch_limit. The job connects through
 * connect_to, writes a fixed GET /hostkey request, reads until the peer closes and parses the
 * reply with key_from_reply. Every outcome, whether key, error text or timeout, ends as exactly
 * one event queued with queue_event_always.
 */
#include "net/host_key_fetch.hpp"
#include "async/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.hpp"
#include "crypto/host_key.hpp"
#include "links/invite_link.hpp"
#include "net/net_handle.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::ip::tcp;

constexpr const char* not_a_session = "that address isn't a Velmora session";

net::awaitable<Result<tcp::socket, std::string>> connect_to(const std::string& addr) {
  auto executor = co_await net::this_coro::executor;
  // rfind takes the last colon, so a bracketed IPv6 address splits correctly: "[::1]:7000" gives
  // "[::1]" and "7000", and the brackets are then stripped for the resolver.
  const auto colon = addr.rfind(':');
  // The text check belongs here because addr goes verbatim into the request's Host line.
  if (colon == std::string::npos || !is_safe_host_text(addr)) {
    co_return unexpected(std::string("couldn't connect: invalid socket address"));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, addr.substr(colon + 1), use_tuple);
  if (resolve_ec) co_return unexpected("couldn't connect: " + resolve_ec.message());
  tcp::socket socket(executor);
  // async_connect tries each resolved endpoint in turn and fails only when none of them connects.
  auto [connect_ec, endpoint] = co_await net::async_connect(socket, endpoints, use_tuple);
  if (connect_ec) co_return unexpected("couldn't connect: " + connect_ec.message());
  co_return std::move(socket);
}

net::awaitable<Result<FetchedKey, std::string>> fetch_host_key_job(std::string addr) {
  auto socket = co_await connect_to(addr);
  if (!socket) co_return unexpected(std::move(socket.error()));
  const std::string request =
      "GET /hostkey HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  auto [write_ec, written] = co_await net::async_write(*socket, net::buffer(request), use_tuple);
  if (write_ec) co_return unexpected(write_ec.message());
  std::string reply;
  // The buffer may grow one byte past the limit, so an over-long reply can be told apart from one
  // of exactly the limit: 4097 bytes read means not a session.
  auto buffer = net::dynamic_buffer(reply, max_host_key_reply_bytes + 1);
  auto [read_ec, read] = co_await net::async_read(*socket, buffer, use_tuple);
  // An over-long reply is rejected before the read error is looked at, whatever ended the read.
  if (reply.size() > max_host_key_reply_bytes) co_return unexpected(std::string(not_a_session));
  // eof is the normal end of a reply, since the request asked the relay to close the connection.
  if (read_ec && read_ec != net::error::eof) co_return unexpected(read_ec.message());
  co_return key_from_reply(reply);
}

net::awaitable<void> fetch_host_key_task(std::string addr, SharedRef shared) {
  auto raced = co_await within(host_key_fetch_limit, fetch_host_key_job(addr));
  // The event starts with only the address; below, either the key and fingerprint or the error are
  // filled in.
  net_event::HostKey event{addr, {}, {}, {}};
  if (!raced) {
    event.error = "no answer";
  } else if (auto& fetched = *raced) {
    event.key = std::move(fetched->key);
    event.fingerprint = std::move(fetched->fingerprint);
  } else {
    event.error = std::move(fetched.error());
  }
  shared->with_handle(
      [&](HandleState&, SharedState& state) { queue_event_always(state, std::move(event)); });
}

}  // namespace

bool is_safe_host_text(std::string_view addr) {
  for (unsigned char c : addr) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<FetchedKey, std::string> key_from_reply(std::string_view reply) {
  const std::string text = repair_utf8(reply);
  std::string_view body;
  // Without a blank line the body stays empty and decoding fails. With one, the body runs up to a
  // second blank line if there is one, e.g. "HTTP/1.1 200 OK\r\n\r\nKEY\r\n\r\nX" gives "KEY".
  if (auto head_end = text.find("\r\n\r\n"); head_end != std::string::npos) {
    body = std::string_view(text).substr(head_end + 4);
    if (auto next = body.find("\r\n\r\n"); next != std::string_view::npos) {
      body = body.substr(0, next);
    }
  }
  body = trim_unicode_space(body);
  // Only text that decode_key32 accepts counts; the trimmed text itself becomes the key string,
  // while the fingerprint is computed from the decoded bytes.
  auto key = decode_key32(body);
  if (!key) return unexpected(std::string(not_a_session));
  return FetchedKey{std::string(body), host_key_fingerprint(*key)};
}

void fetch_host_key(NetHandle& handle, std::string_view addr) {
  // Exceptions reach a handler that ignores them; the caller learns the result only from the event
  // the task queues.
  net::co_spawn(*handle.runtime->io,
                fetch_host_key_task(std::string(trim_unicode_space(addr)), handle.shared),
                [](std::exception_ptr) {});
}

}  // namespace velmora
