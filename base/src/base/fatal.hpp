#pragma once
// A broken internal invariant ends the process with a short text.

#include <string_view>

namespace velmora {

/// Prints "fatal: {what}" (through the reporter when one is set, else to standard error) and
/// aborts.
[[noreturn]] void fatal(std::string_view what);

/// Shows the text of a fatal error where the user will see it (an editor's error output).
using FatalReporter = void (*)(std::string_view text);
/// Makes `reporter` show every later fatal error; null goes back to standard error.
void set_fatal_reporter(FatalReporter reporter);

}  // namespace velmora
