#pragma once
// The tunnel supervisor: runs cloudflared quick tunnels to the relay, proves they answer, keeps
// checking them and starts new ones after growing pauses.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/cloudflared.hpp"
#include "host/tunnel_status.hpp"
#include "platform/child_process.hpp"

namespace velmora {

/// Where the supervisor reports: the host's tunnel state and its activity log.
struct TunnelReport {
  /// Stores a new tunnel state (the host logs each change).
  std::function<void(TunnelStatus)> set_status;
  /// Appends a line to the activity log.
  std::function<void(std::string)> log;
};

/// Outside services and waits of the supervisor. Waits are counted in `second`s, so that the
/// texts always show the counts while tests shorten the second.
struct TunnelSettings {
  /// Domain under which the quick-tunnel service issues host names.
  std::string quick_tunnel_domain = "trycloudflare.com";
  /// A DNS-over-HTTPS JSON resolver's "/dns-query" resource.
  std::string doh_endpoint = "https://cloudflare-dns.com/dns-query";
  /// Scheme and port of the "/health" check through the tunnel.
  std::string health_scheme = "https";
  std::uint16_t health_port = 443;
  /// Certificates to trust instead of the system's, for both checks.
  std::optional<std::filesystem::path> ca_file;
  /// Each check's two requests have these limits, so a check never hangs.
  std::chrono::milliseconds lookup_time_limit = std::chrono::seconds(5);
  std::chrono::milliseconds health_time_limit = std::chrono::seconds(8);

  CloudflaredPlaces places = default_cloudflared_places();
  CloudflaredDownload download;

  std::uint64_t address_wait = 60;            // for the host name after the start
  std::uint64_t online_delay = 6;             // before the first check of a new tunnel
  std::uint32_t online_checks = 30;           // checks before a new tunnel counts as dead
  std::uint64_t online_check_pause = 2;       // between those checks
  std::uint64_t health_period = 30;           // between checks while online
  std::uint32_t health_failures_allowed = 3;  // failed checks in a row that end a tunnel
  std::array<std::uint64_t, 6> retry_delays = {10, 20, 40, 60, 90, 120};
  /// Real length of one second of the waits above.
  std::chrono::milliseconds second = std::chrono::seconds(1);
};

/// The task body: finds or downloads cloudflared, then runs tunnel attempts to the relay on
/// `port` for ever, reporting each state. It ends only after a failed download.
boost::asio::awaitable<void> run_tunnel(TunnelSettings settings, TunnelReport report,
                                        std::uint16_t port);

/// The tunnel host on one output line: the name after the line's first "https://" when it lies
/// under `domain` and isn't "api." + `domain`; none otherwise.
std::optional<std::string> parse_tunnel_url(std::string_view line, std::string_view domain);

/// Whether the relay answers "/health" through `host`: looks the name up over DNS-over-HTTPS and
/// asks the first IPv4 or IPv6 address found, checking TLS for `host`. Any failure gives false.
boost::asio::awaitable<bool> resolve_over_https(const TunnelSettings& settings, std::string host);

/// "exit code: {}" (hexadecimal with "0x" when bit 0x80000000 is set), "signal {}" for a child
/// that a signal ended, empty when neither is known.
std::string exit_status_text(const platform::ExitStatus& status);

/// The pause after an attempt that ended with the attempt counter at `attempt`, in seconds.
std::uint64_t retry_delay(const TunnelSettings& settings, std::uint32_t attempt);

}  // namespace velmora
