#pragma once
// The host's reach on the local network: its private IPv4 addresses and the UDP beacon that
// announces the session every 2 s.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_state.hpp"
#include "platform/network_interfaces.hpp"

namespace velmora {

/// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) as "a.b.c.d:port", in the order
/// given; everything else is dropped.
std::vector<std::string> keep_private_ipv4(const std::vector<platform::AdapterAddress>& addresses,
                                           std::uint16_t port);

/// This computer's private IPv4 addresses with the port, sorted as text and without duplicates;
/// empty when the adapters can't be listed.
std::vector<std::string> lan_addresses(std::uint16_t port);

/// The beacon for the session as it is now.
LanBeacon current_beacon(HostState& state, std::uint16_t port);

/// Sends a beacon to 255.255.255.255:47770 every 2 s and keeps the address list current; when
/// its socket can't be made it logs "LAN beacon unavailable: {}" and ends.
void start_lan_beacon(const std::shared_ptr<HostState>& state);

}  // namespace velmora
