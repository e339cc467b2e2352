#pragma once
// LAN discovery: listens for the hosts' beacons on UDP and keeps a list of the sessions heard
// in the last seconds; each change of the list becomes a "lan" event.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "net/net_events.hpp"
#include "proto/wire.hpp"

namespace velmora {

struct NetHandle;

/// Most sessions listed at once; beacons from further addresses are ignored until one expires.
inline constexpr std::size_t max_lan_sessions = 64;
/// A session not heard for this many whole seconds leaves the list.
inline constexpr std::int64_t lan_session_expiry_seconds = 7;
/// How often the list is checked for changes.
inline constexpr auto lan_tick_period = std::chrono::seconds(2);

/// Starts listening once per handle, on the handle's LAN port; a socket that can't be set up
/// ends it silently (and it isn't started again). The expiry and the tick count the handle's
/// `NetSettings::second`.
void start_discovery(NetHandle& handle);

/// The list entry of one datagram from `sender_ip` (dotted decimal): a decoded beacon, or for
/// an undecodable beacon of another version a stand-in naming the sender; none for anything
/// that isn't a beacon and for an undecodable beacon of this version.
std::optional<LanSession> lan_entry(ByteSpan datagram, const std::string& sender_ip);

}  // namespace velmora
