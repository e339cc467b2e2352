#pragma once
// The state of the host's internet tunnel, as the supervisor reports it and the host shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

/// One state of the tunnel; two values are equal when they are the same state with equal contents.
struct TunnelStatus {
  /// No tunnel runs (mode `lan`, or before the supervisor starts).
  struct Off {
    bool operator==(const Off&) const = default;
  };
  /// Work in progress, such as "asking Cloudflare for a tunnel...".
  struct Starting {
    std::string text;
    bool operator==(const Starting&) const = default;
  };
  /// An attempt ended with `error`; the next one starts after `seconds`.
  struct Retrying {
    std::uint32_t attempt = 0;
    std::string error;
    std::uint64_t seconds = 0;
    bool operator==(const Retrying&) const = default;
  };
  /// The relay answers through the tunnel at this bare host name.
  struct Online {
    std::string host;
    bool operator==(const Online&) const = default;
  };
  /// The supervisor gave up for this run of the host (only a failed download leads here).
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Off, Starting, Retrying, Online, Failed> state;

  TunnelStatus() = default;
  /// Converts from any one of the states above.
  template <class S>
  requires(std::is_constructible_v<decltype(state), S&&> &&
           !std::is_same_v<std::decay_t<S>, TunnelStatus>) TunnelStatus(S&& s)
      : state(std::forward<S>(s)) {}

  bool operator==(const TunnelStatus&) const = default;
};

/// The activity-log line written when `status` becomes current, e.g. "Tunnel online: {host}".
std::string tunnel_log_line(const TunnelStatus& status);

/// The state word, a tab and a detail, as the status file shows it, e.g. "starting\t{text}".
/// Line feeds inside the detail are left for the caller to replace.
std::string tunnel_status_file_text(const TunnelStatus& status);

/// The tunnel's host name when the tunnel is online, else none.
std::optional<std::string> tunnel_host(const TunnelStatus& status);

}  // namespace velmora
