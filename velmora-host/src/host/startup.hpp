#pragma once
// The start-up of velmora-host: command line, logging, host files, relay, background tasks, one
// running session, and the shutdown.

#include <span>
#include <string>

#include "host/host_windows.hpp"

namespace velmora {

/// Runs the program with the arguments after its path, with `windows` for the window mode and
/// the invite window; the process's exit status.
int run_host_program(std::span<const std::string> args, const HostWindows& windows);

}  // namespace velmora
