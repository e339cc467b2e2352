#pragma once
// The IP addresses of this computer's network adapters.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

/// One address of one adapter; an IPv4 address fills the first 4 bytes of `bytes`.
struct AdapterAddress {
  std::string adapter;
  bool ipv4 = false;
  std::array<std::uint8_t, 16> bytes{};
};

/// Every IPv4 and IPv6 address of every adapter, in the order the system lists them;
/// none when the system can't enumerate its adapters.
std::optional<std::vector<AdapterAddress>> adapter_addresses();

}  // namespace velmora::platform
