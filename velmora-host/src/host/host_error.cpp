/*
 * Formats a HostError as text: describe puts the message and its causes on one line, error_report
 * spreads them over several lines, and host_error takes its single cause from a system error
 * code's message.
 */
#include "host/host_error.hpp"

namespace velmora {

HostError host_error(std::string message, const std::error_code& cause) {
  return {std::move(message), {cause.message()}};
}

std::string describe(const HostError& error) {
  std::string text = error.message;
  for (const auto& cause : error.causes) text += ": " + cause;
  return text;
}

std::string error_report(const HostError& error) {
  std::string text = "Error: " + error.message + "\n";
  if (error.causes.empty()) return text;
  text += "\nCaused by:\n";
  for (const auto& cause : error.causes) text += "    " + cause + "\n";
  return text;
}

}  // namespace velmora
