/*
 * Builds a six-line status text from the invite link, tunnel state, LAN address count, ask flag
 * and host key, and rewrites the file through a temporary path every 500 ms. current_status_text
 * gathers these facts and status_file_text formats them; the periodic task writes only when the
 * text differs from the last text written.
 */
#include "host/status_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "host/periodic.hpp"
#include "platform/secure_file.hpp"
#include "relay/policy.hpp"

namespace velmora {

using namespace std::chrono_literals;

std::string status_tunnel_text(HostMode mode, const TunnelStatus& tunnel) {
  if (mode == HostMode::Lan) return "off\t";
  auto text = tunnel_status_file_text(tunnel);
  // Line feeds become spaces so the tunnel detail stays on its one line and the file keeps exactly
  // six lines.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string status_file_text(const StatusFacts& facts) {
  return fmt::format("{}\n{}\ninternet\t{}\nlan\t{}\nask\t{}\nkey\t{}\n", facts.port, facts.link,
                     facts.tunnel_text, facts.lan_count, facts.ask ? "true" : "false",
                     facts.fingerprint);
}

std::filesystem::path status_temp_path(const std::filesystem::path& path) {
  auto temp = path;
  // For example, "status.txt" gives "status.tmp"; a path with no extension gets ".tmp" appended.
  temp.replace_extension("tmp");
  return temp;
}

std::optional<std::string> current_status_text(HostState& state) {
  auto link = invite_link(state);
  if (!link) return std::nullopt;
  StatusFacts facts;
  facts.link = std::move(*link);
  state.read_status([&](const HostStatus& status) {
    facts.tunnel_text = status_tunnel_text(state.mode, status.tunnel);
    facts.lan_count = status.lan_addresses.size();
    facts.port = status.port;
  });
  facts.ask = policy_snapshot(*state.relay).ask;
  facts.fingerprint = host_fingerprint(state);
  return status_file_text(facts);
}

void start_status_file_writer(const std::shared_ptr<HostState>& state,
                              const std::filesystem::path& path) {
  // The last text written is updated only when the write reports no failure, so a failed write is
  // tried again on the next tick.
  auto last_written = std::make_shared<std::string>();
  spawn_periodic(state->runtime, 500ms, [state, path, last_written] {
    auto text = current_status_text(*state);
    // The file carries the session secret inside the invite link.
    if (text && *text != *last_written &&
        !platform::write_owner_only_file(path, *text, status_temp_path(path))) {
      *last_written = std::move(*text);
    }
    return true;
  });
}

}  // namespace velmora
