/*
 * Tracks and announces the host on the local network. Every 2 s a periodic task lists this
 * computer's private IPv4 addresses and builds a beacon from the relay's current peer count and
 * ask switch. It broadcasts the beacon over UDP and stores both the address list and the send's
 * outcome in the status. The relay's port is read from the status once, at start, and used for
 * every address and beacon. That address list is what invite_data and local_only_port read.
 */
#include "host/lan.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

#include "host/periodic.hpp"
#include "relay/policy.hpp"

namespace velmora {

namespace net = boost::asio;
using namespace std::chrono_literals;

std::vector<std::string> keep_private_ipv4(const std::vector<platform::AdapterAddress>& addresses,
                                           std::uint16_t port) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    if (!a.ipv4) continue;
    auto b0 = a.bytes[0], b1 = a.bytes[1];
    bool keep = b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
    if (keep) out.push_back(fmt::format("{}.{}.{}.{}:{}", b0, b1, a.bytes[2], a.bytes[3], port));
  }
  return out;
}

std::vector<std::string> lan_addresses(std::uint16_t port) {
  auto adapters = platform::adapter_addresses();
  // A failed adapter listing gives an empty list, which the beacon records as "LAN addresses:
  // none".
  if (!adapters) return {};
  auto list = keep_private_ipv4(*adapters, port);
  std::sort(list.begin(), list.end());
  // Sorting first puts repeated entries next to each other, so unique leaves each address once and
  // the stored list compares equal between ticks.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

LanBeacon current_beacon(HostState& state, std::uint16_t port) {
  LanBeacon beacon;
  beacon.name = state.session_name;
  beacon.port = port;
  beacon.key = state.host_public_key;
  // The peer count is narrowed to 16 bits for the beacon field.
  beacon.people = static_cast<std::uint16_t>(list_peers(*state.relay).size());
  beacon.asks = policy_snapshot(*state.relay).ask;
  return beacon;
}

namespace {

// Stores a changed address list with its activity-log line, and the send's outcome.
// The address-list line enters the activity log without a log record of its own.
void record_beacon(HostState& state, std::vector<std::string> addresses, bool sent) {
  state.change_status([&](HostStatus& status) {
    // A log line is added only when the sorted list differs from the stored one, so an unchanged
    // network logs nothing; beacon_ok is updated on every tick.
    if (addresses != status.lan_addresses) {
      std::string joined;
      for (const auto& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
      push_log(status, "LAN addresses: " + (joined.empty() ? std::string("none") : joined));
      status.lan_addresses = std::move(addresses);
    }
    status.beacon_ok = sent;
  });
}

}  // namespace

void start_lan_beacon(const std::shared_ptr<HostState>& state) {
  auto port = state->read_status([](const HostStatus& status) { return status.port; });
  auto socket = std::make_shared<net::ip::udp::socket>(state->runtime);
  boost::system::error_code ec;
  socket->open(net::ip::udp::v4(), ec);
  // Binding to port 0 lets the system choose the source port; a failure to open or bind stops
  // here, and no periodic task is started.
  if (!ec) socket->bind({net::ip::address_v4::any(), 0}, ec);
  if (ec) {
    host_log(*state, "LAN beacon unavailable: " + ec.message());
    return;
  }
  socket->set_option(net::socket_base::broadcast(true), ec);  // a refusal shows in the sends
  net::ip::udp::endpoint destination(net::ip::address_v4::broadcast(), beacon_port);
  // The task captures shared pointers to the state and the socket, so both stay alive as long as
  // the task runs.
  spawn_periodic(state->runtime, 2000ms, [state, socket, destination, port] {
    auto addresses = lan_addresses(port);
    auto bytes = encode_lan_beacon(current_beacon(*state, port));
    boost::system::error_code send_ec;
    socket->send_to(net::buffer(bytes), destination, 0, send_ec);
    // The addresses are stored even when the send fails; only beacon_ok reports the failure.
    record_beacon(*state, std::move(addresses), !send_ec);
    return true;
  });
}

}  // namespace velmora
