#pragma once
// The status file that the editor-side script reads, and the background task that keeps it
// current.

#include <filesystem>
#include <memory>
#include <string>

#include "host/host_mode.hpp"
#include "host/host_state.hpp"
#include "host/tunnel_status.hpp"

namespace velmora {

/// The facts one status file shows.
struct StatusFacts {
  std::uint16_t port = 0;
  std::string link;
  std::string tunnel_text;  // state word, a tab, detail; no line feeds
  std::size_t lan_count = 0;
  bool ask = false;
  std::string fingerprint;
};

/// The "internet" value: "off\t" in mode lan, else the tunnel's state word and detail, with
/// every line feed turned into a space.
std::string status_tunnel_text(HostMode mode, const TunnelStatus& tunnel);

/// The six lines of the status file.
std::string status_file_text(const StatusFacts& facts);

/// The file written first and then moved into place: the path with its extension set to "tmp".
std::filesystem::path status_temp_path(const std::filesystem::path& path);

/// The current status file text; none while there is no invite link.
std::optional<std::string> current_status_text(HostState& state);

/// Every 500 ms, rewrites the status file when its text changed (failures retried silently).
void start_status_file_writer(const std::shared_ptr<HostState>& state,
                              const std::filesystem::path& path);

}  // namespace velmora
