#pragma once
// The error that ends a start-up step, a command or the session: a message and its causes.

#include <string>
#include <system_error>
#include <vector>

namespace velmora {

struct HostError {
  std::string message;
  std::vector<std::string> causes;
};

/// An error with one cause taken from a system error code.
HostError host_error(std::string message, const std::error_code& cause);

/// The message followed by each cause after ": ".
std::string describe(const HostError& error);

/// "Error: {message}", then, with causes, a blank line, "Caused by:" and one cause a line.
std::string error_report(const HostError& error);

}  // namespace velmora
