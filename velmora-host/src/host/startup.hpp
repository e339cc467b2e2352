#pragma once
// The start-up of velmora-host: command line, logging, host files, relay, background tasks, one
// running session, and the shutdown.

#include <span>
#include <string>

namespace velmora {

/// Runs the program with the arguments after its path; the process's exit status.
int run_host_program(std::span<const std::string> args);

}  // namespace velmora
