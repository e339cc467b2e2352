#pragma once
// Where a session is offered: the local network, the internet through the tunnel, or both.

#include <optional>
#include <string_view>

namespace velmora {

enum class HostMode { Both, Lan, Internet };

/// "both", "lan" or "internet" read exactly; none for any other text.
std::optional<HostMode> parse_host_mode(std::string_view text);

}  // namespace velmora
