#pragma once
// The command line of velmora-host.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host/host_error.hpp"
#include "host/host_mode.hpp"

namespace velmora {

struct LinkCommand {
  enum class Kind { Register, Ensure, Unregister, OpenLink };
  Kind kind = Kind::Register;
  std::string link;  // only for OpenLink
};

struct HostOptions {
  std::optional<std::filesystem::path> project;
  std::optional<std::string> name;
  HostMode mode = HostMode::Both;
  std::uint16_t port = 47777;
  bool headless = false;
  bool editor = false;
  std::optional<std::filesystem::path> link_file;
  std::optional<std::filesystem::path> local_file;
  bool new_secret = false;
  bool open = false;
  bool no_files = false;
  bool offline = false;
  std::optional<LinkCommand> link_command;
};

/// The parsed command line; `help` set means the usage was asked for and nothing else counts.
struct CommandLine {
  HostOptions options;
  bool help = false;
};

/// The two usage lines, each ending with a line feed.
extern const char* const usage_text;

/// A port number in decimal, 0 to 65535, with an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text);

/// Reads the arguments after the program's path; an unknown option, a missing value, a bad port
/// or mode is an error with the text the user sees.
Result<CommandLine, HostError> parse_command_line(std::span<const std::string> args);

}  // namespace velmora
