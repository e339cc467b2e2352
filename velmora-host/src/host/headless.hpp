#pragma once
// The --headless mode: lines on standard output for the invite link, join requests and people,
// and commands on standard input, each answered by one line.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_state.hpp"

namespace velmora {

/// "REQUEST {id} code {code} {name} <{email}> via {via}{ (no link)}".
std::string request_line(const RequestInfo& request);

/// "PEOPLE " and "{name}#{id}({via}, {role})" entries joined by ", ".
std::string people_line(const std::vector<PeerInfo>& people);

/// Carries out one command line (through `apply_host_command`); the reply line, or none when
/// the line gets no reply.
std::optional<std::string> run_headless_command(HostState& state, std::string_view line);

/// What the loop has reported so far.
struct HeadlessReport {
  std::optional<std::string> last_link;
  std::optional<std::uint16_t> last_local_port;  ///< the port of the last "NO-NETWORK" line
  std::vector<PeerInfo> last_people;
  std::set<std::uint32_t> reported_requests;
};

/// One tick of the loop: writes the lines for what changed through `write` (among them, when no
/// link can be made and none is on its way, "NO-NETWORK Editors on this computer can join on
/// port {port}." once); a failed link-file write is returned.
Result<void, HostError> report_changes(HostState& state, HeadlessReport& report,
                                       const std::optional<std::filesystem::path>& link_file,
                                       const std::function<void(std::string_view)>& write);

/// Every 500 ms reports changes on standard output; a failed link-file write calls `on_error`
/// and ends the task.
void start_headless_reports(const std::shared_ptr<HostState>& state,
                            std::optional<std::filesystem::path> link_file,
                            std::function<void(HostError)> on_error);

}  // namespace velmora
