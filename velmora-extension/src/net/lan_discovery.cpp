/*
 * Listens for LAN beacons on a UDP port and reports the list of sessions heard as lan events.
 * start_discovery spawns run_lan_discovery once per handle on its own strand. That coroutine opens
 * the socket and runs receive_beacons and report_changes together, and both use one LanList with
 * no lock because the strand runs them one at a time. receive_beacons turns each IPv4 datagram
 * into an entry with lan_entry and records it with hear. On each tick report_changes drops stale
 * entries and queues an event only when the list differs from the one last queued; expiry and tick
 * are both counted in the handle's second.
 */
#include "net/lan_discovery.hpp"
#include "async/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>

#include "base/rfc4648.hpp"
#include "crypto/host_key.hpp"
#include "net/net_handle.hpp"
#include "proto/beacon.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::ip::udp;
using Clock = std::chrono::steady_clock;

/// Largest datagram read; a beacon is far smaller.
constexpr std::size_t max_datagram_bytes = 1500;

// The sessions heard, by address, with when each was last heard.
struct LanList {
  // Keyed by address, so a repeated beacon replaces the older entry, and the map's ordering keeps
  // the list in the same order for comparison from tick to tick.
  std::map<std::string, std::pair<LanSession, Clock::time_point>> entries;
  // The list as last queued; an identical list produces no event.
  std::vector<LanSession> last_queued;
};

void hear(LanList& list, LanSession entry) {
  auto found = list.entries.find(entry.addr);
  // A new address is refused once max_lan_sessions (64) are held, but an address already listed is
  // always refreshed.
  if (found == list.entries.end() && list.entries.size() >= max_lan_sessions) return;
  // The key is copied before entry is moved into the value.
  std::string addr = entry.addr;
  list.entries.insert_or_assign(std::move(addr), std::pair{std::move(entry), Clock::now()});
}

// Drops what expired (not heard for the expiry's whole seconds, each `second` long); gives the
// list when it changed since it was last queued.
std::optional<std::vector<LanSession>> changed_list(LanList& list, Clock::duration second) {
  const auto now = Clock::now();
  std::erase_if(list.entries, [&](const auto& item) {
    // Integer division counts whole seconds: with a 1 s second, an entry last heard 6.9 s ago
    // stays and one heard 7 s ago goes.
    return (now - item.second.second) / second >= lan_session_expiry_seconds;
  });
  std::vector<LanSession> sessions;
  for (const auto& [addr, entry] : list.entries) sessions.push_back(entry.first);
  // An unchanged list gives nothing; since last_queued starts empty, an empty list on the first
  // ticks queues no event either.
  if (sessions == list.last_queued) return std::nullopt;
  list.last_queued = sessions;
  return sessions;
}

net::awaitable<void> receive_beacons(udp::socket& socket, LanList& list) {
  std::array<std::uint8_t, max_datagram_bytes> buffer;
  while (true) {
    udp::endpoint sender;
    auto [ec, size] = co_await socket.async_receive_from(net::buffer(buffer), sender, use_tuple);
    // Only an aborted receive stops the loop.
    if (ec == net::error::operation_aborted) co_return;
    if (ec) continue;  // a receive error doesn't end listening
    // IPv6 senders are skipped, since lan_entry expects a dotted-decimal address.
    if (!sender.address().is_v4()) continue;
    auto entry = lan_entry({buffer.data(), size}, sender.address().to_v4().to_string());
    if (entry) hear(list, std::move(*entry));
  }
}

net::awaitable<void> report_changes(LanList& list, SharedRef shared, Clock::duration second) {
  net::steady_timer timer(co_await net::this_coro::executor);
  // e.g. with a 10 ms second, lan_tick_period's 2 whole seconds give a 20 ms tick.
  const auto tick = second * (lan_tick_period / std::chrono::seconds(1));
  // next advances by whole ticks from the start, not from each wake-up, so a slow pass doesn't
  // shift the later ticks.
  auto next = Clock::now();
  while (true) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    next += tick;
    auto sessions = changed_list(list, second);
    if (!sessions) continue;
    shared->with_handle([&](HandleState&, SharedState& state) {
      (void)queue_event(state, net_event::Lan{std::move(*sessions)});
    });
  }
}

std::optional<udp::socket> open_socket(net::any_io_executor executor, std::uint16_t port) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);  // Asio opens sockets close-on-exec
  // reuse_address lets the port be shared with another socket that also sets it.
  if (!ec) socket.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  // Bound to every IPv4 address on the LAN port; if any step fails, no socket is returned and
  // discovery ends silently.
  if (!ec) socket.bind({net::ip::address_v4::any(), port}, ec);
  if (ec) return std::nullopt;
  return socket;
}

net::awaitable<void> run_lan_discovery(std::uint16_t port, SharedRef shared,
                                       Clock::duration second) {
  auto socket = open_socket(co_await net::this_coro::executor, port);
  if (!socket) co_return;
  LanList list;
  // The && operator runs both coroutines on this strand; the socket and list live in this frame as
  // long as either one runs.
  co_await (receive_beacons(*socket, list) && report_changes(list, shared, second));
}

}  // namespace

std::optional<LanSession> lan_entry(ByteSpan datagram, const std::string& sender_ip) {
  auto version = peek_beacon_version(datagram);
  if (!version) return std::nullopt;
  // problem is empty when the versions match, otherwise it holds the mismatch message shown with
  // the entry.
  const std::string problem = version_mismatch_message(*version, PROTOCOL_VERSION).value_or("");
  auto beacon = decode_lan_beacon(datagram);
  if (beacon) {
    return LanSession{beacon->name,
                      sender_ip + ":" + std::to_string(beacon->port),
                      base64url_encode(beacon->key),
                      host_key_fingerprint(beacon->key),
                      beacon->people,
                      beacon->asks,
                      problem};
  }
  // A beacon of this version that fails to decode is dropped; one of another version is listed
  // under the sender's bare IP, with no key, no people, asks set and the problem text.
  if (problem.empty()) return std::nullopt;
  return LanSession{"A session at " + sender_ip, sender_ip, "", "", 0, true, problem};
}

void start_discovery(NetHandle& handle) {
  std::lock_guard lock(handle.discovery_mutex);
  // The flag is set before any setup, so a socket that failed is never retried by a later call.
  if (handle.discovery_started) return;
  handle.discovery_started = true;
  auto strand = net::make_strand(*handle.runtime->io);
  // second is converted to the clock's duration, so the divisions in changed_list and the tick are
  // computed in one unit.
  const auto second = std::chrono::duration_cast<Clock::duration>(handle.settings.second);
  net::co_spawn(strand, run_lan_discovery(handle.settings.lan_port, handle.shared, second),
                [](std::exception_ptr) {});
}

}  // namespace velmora
