#pragma once
// The --editor mode: commands from the editor-side script on standard input; nothing is written
// to standard output.

#include <string_view>

#include "host/host_state.hpp"

namespace velmora {

/// Carries out one input line: "newlink", or "ask" and a word ("on" turns asking on, any other
/// word off); everything else is ignored.
void run_editor_command(HostState& state, std::string_view line);

/// The activity-log line written when the editor's input ends.
inline constexpr std::string_view editor_closed_line = "The editor closed; stopping the session";

}  // namespace velmora
