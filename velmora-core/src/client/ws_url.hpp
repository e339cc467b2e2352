#pragma once
// The parts of a ws:// or wss:// URL that a connection needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// A parsed WebSocket URL.
struct WsUrl {
  bool tls = false;  ///< wss
  std::string host;  ///< name or address, without brackets
  std::uint16_t port = 0;
  std::string target;  ///< path and query, "/" when the URL has none
};

/// Reads "ws://host[:port][/path]" or "wss://..."; the port defaults to 80 or 443. None for
/// another scheme, an empty host or a bad port.
std::optional<WsUrl> parse_ws_url(std::string_view url);

/// Whether `url` names this computer by address: "localhost", a loopback address, or an address
/// of one of its network adapters. A name other than "localhost" (a tunnel's) and a URL that
/// doesn't parse don't.
bool url_reaches_this_computer(std::string_view url);

}  // namespace velmora
