#pragma once
// A broken internal invariant ends the process with a short text.

#include <string_view>

namespace velmora {

/// Prints "fatal: {what}" to standard error and aborts.
[[noreturn]] void fatal(std::string_view what);

}  // namespace velmora
