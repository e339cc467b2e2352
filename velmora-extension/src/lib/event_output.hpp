#pragma once
// What poll() hands the script for each network event: one Dictionary per event, "type" first
// and the other keys in the order scripts rely on.

#include <chrono>
#include <string_view>

#include "gdext/value.hpp"
#include "net/net_events.hpp"
#include "net/recent_sessions.hpp"

namespace velmora {

/// A text for the script. Texts from peers were checked as UTF-8 where they were decoded; one
/// that still holds an ill-formed byte gets U+FFFD in its place instead of reaching the engine.
gdext::Value script_text(std::string_view text);

/// A colour 0xRRGGBB as Color(RR / 255, GG / 255, BB / 255, 1).
gdext::Color script_color(std::uint32_t rgb);

/// The event's Dictionary.
gdext::Dictionary event_to_dictionary(const NetEvent& event);

/// net_stats()'s Dictionary: the counters, the whole seconds since the last welcome at `now`
/// (0 without one) and the number of open documents.
gdext::Dictionary stats_to_dictionary(const NetStats& stats, std::size_t docs,
                                      std::chrono::steady_clock::time_point now);

/// recent()'s Array: one Dictionary per entry, in the stored order.
gdext::Array recent_to_array(const std::vector<Recent>& list);

}  // namespace velmora
