#pragma once
// The start-up of velmora-host: command line, logging, host files, relay, background tasks, one
// running session, and the shutdown.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "host/host_error.hpp"
#include "host/host_windows.hpp"
#include "relay/relay.hpp"

namespace velmora {

/// The session name: `name` (from --name) when given, else the project folder's last name (a
/// trailing "/" doesn't count), else "Godot session"; bytes that aren't UTF-8 become U+FFFD, so
/// every hello and beacon carrying the name decodes.
std::string session_name_for(const std::optional<std::string>& name,
                             const std::filesystem::path& project);

/// Binds the relay's listener on address:port and starts accepting; a port that can't be bound
/// (other than 0) falls back, with a warning, to one the system chooses. Gives the port bound.
Result<std::uint16_t, HostError> start_relay_listener(const std::shared_ptr<Relay>& relay,
                                                      const std::string& address,
                                                      std::uint16_t port);

/// Runs the program with the arguments after its path, with `windows` for the window mode and
/// the invite window; the process's exit status.
int run_host_program(std::span<const std::string> args, const HostWindows& windows);

}  // namespace velmora
