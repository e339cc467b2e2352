/*
 * Splits a WebSocket URL into scheme, host, port and target by hand. It then decides whether the
 * host is this computer by checking for loopback and comparing against the addresses of the
 * network adapters.
 */
#include "client/ws_url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

#include "platform/network_interfaces.hpp"

namespace velmora {

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    out.port = 80;
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    out.tls = true;
    out.port = 443;
  } else {
    return std::nullopt;
  }
  const std::size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');

  std::string_view port_text;
  if (authority.starts_with("[")) {
    // A bracketed IPv6 host keeps its colons, and a port may only follow the closing bracket, as
    // in "[::1]:8080".
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    // Without brackets, the last colon starts the port: "h:8080" gives host "h" and port text
    // "8080". With no colon, the whole authority is the host.
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  // A trailing colon with nothing after it still goes to from_chars, which fails on empty text, so
  // "h:" is refused rather than given the default port.
  if (!port_text.empty() || authority.ends_with(":")) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be digits: "80x" stops early and is refused, and so are 0 and anything
    // above 65535.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

bool url_reaches_this_computer(std::string_view url) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return false;
  if (parsed->host == "localhost") return true;
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(parsed->host, error);
  if (error) return false;
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (address.is_loopback()) return true;
  }
  auto adapters = platform::adapter_addresses();
  // When the adapter list can't be read, only the checks above count.
  if (!adapters) return false;
  return std::any_of(adapters->begin(), adapters->end(), [&](const auto& adapter) {
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      // Compares the address's 4 or 16 bytes with the start of adapter.bytes, and only against
      // adapters of the same family.
      return adapter.ipv4 && std::equal(bytes.begin(), bytes.end(), adapter.bytes.begin());
    }
    const auto bytes = address.to_v6().to_bytes();
    return !adapter.ipv4 && std::equal(bytes.begin(), bytes.end(), adapter.bytes.begin());
  });
}

}  // namespace velmora
