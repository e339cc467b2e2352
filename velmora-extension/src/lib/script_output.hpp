#pragma once
// The scripting methods' conversions of the system's values into what scripts receive.

#include <cstdint>
#include <utility>
#include <vector>

#include "client/presence.hpp"
#include "gdext/value.hpp"

namespace velmora {

/// remote_presence's array: for each person in the given order, the peer id and then the 18
/// floats of their record (`presence_stride` floats each).
gdext::Floats flatten_remote_presence(
    const std::vector<std::pair<std::uint16_t, PresenceLive>>& people);

}  // namespace velmora
