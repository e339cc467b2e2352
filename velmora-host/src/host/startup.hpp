#pragma once
// The start-up of velmora-host: command line, logging, host files, relay, background tasks, one
// running session, and the shutdown.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "host/host_windows.hpp"

namespace velmora {

/// The session name: `name` (from --name) when given, else the project folder's last name (a
/// trailing "/" doesn't count), else "Godot session"; bytes that aren't UTF-8 become U+FFFD, so
/// every hello and beacon carrying the name decodes.
std::string session_name_for(const std::optional<std::string>& name,
                             const std::filesystem::path& project);

/// Runs the program with the arguments after its path, with `windows` for the window mode and
/// the invite window; the process's exit status.
int run_host_program(std::span<const std::string> args, const HostWindows& windows);

}  // namespace velmora
