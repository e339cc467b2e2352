/*
 * Collects each IPv4 and IPv6 address from the list getifaddrs returns, skipping entries with no
 * address or another family, and frees the list before returning; a failed getifaddrs gives no
 * result rather than an empty one.
 */
#include "platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace velmora::platform {

std::optional<std::vector<AdapterAddress>> adapter_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<AdapterAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    AdapterAddress entry;
    entry.adapter = it->ifa_name ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      entry.ipv4 = true;
      std::memcpy(entry.bytes.data(), &in->sin_addr.s_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(entry.bytes.data(), in6->sin6_addr.s6_addr, 16);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace velmora::platform
