#include "host/host_state.hpp"

#include <spdlog/spdlog.h>

#include "host/host_files.hpp"

namespace velmora {
namespace {

void warn_settings_not_saved(const HostError& error) {
  spdlog::warn("couldn't save session settings: {}", describe(error));
}

// Writes the saved copy (caller holds the saved lock).
void write_saved_settings(HostState& state) {
  if (auto saved = save_session_file(state.saved, state.project_dir); !saved) {
    warn_settings_not_saved(saved.error());
  }
}

}  // namespace

void host_log(HostState& state, std::string_view line) {
  spdlog::info("{}", line);
  std::lock_guard lock(state.status_mutex);
  push_log(state.status, std::string(line));
}

void push_log(HostStatus& status, std::string line) {
  status.log.push_back(std::move(line));
  while (status.log.size() > max_log_lines) status.log.pop_front();
}

void set_tunnel_status(HostState& state, TunnelStatus tunnel) {
  std::lock_guard lock(state.status_mutex);
  if (tunnel == state.status.tunnel) return;
  auto line = tunnel_log_line(tunnel);
  spdlog::info("{}", line);
  push_log(state.status, std::move(line));
  state.status.tunnel = std::move(tunnel);
}

std::optional<InviteLink> invite_data(HostState& state) {
  std::lock_guard status_lock(state.status_mutex);
  auto tunnel = tunnel_host(state.status.tunnel);
  std::vector<std::string> lan;
  if (state.mode != HostMode::Internet) lan = state.status.lan_addresses;
  if (!tunnel && lan.empty()) return std::nullopt;
  InviteLink link;
  link.n = state.session_name;
  link.t = std::move(tunnel);
  link.l = std::move(lan);
  link.pk = state.host_public_key;
  std::lock_guard saved_lock(state.saved_mutex);
  link.s = state.saved.pointer_id;
  std::lock_guard secret_lock(state.secret_mutex);
  link.k = state.secret;
  return link;
}

std::optional<std::string> invite_link(HostState& state) {
  auto data = invite_data(state);
  if (!data) return std::nullopt;
  return encode_invite_link(*data);
}

std::optional<std::string> web_invite_link(HostState& state,
                                           const std::optional<std::string>& join_page) {
  if (!state.google || !join_page) return std::nullopt;
  auto data = invite_data(state);
  if (!data) return std::nullopt;
  return encode_web_invite_link(*data, *join_page);
}

std::string host_fingerprint(const HostState& state) {
  return host_key_fingerprint(state.host_public_key);
}

Result<void, HostError> new_invite_link(HostState& state) {
  auto secret = load_or_create_session_secret(state.project_dir, true);
  if (!secret) return unexpected(secret.error());
  {
    std::lock_guard lock(state.secret_mutex);
    state.secret = *secret;
  }
  set_link_secret(*state.relay, *secret);
  host_log(state, "Made a new invite link; links shared before no longer work");
  return {};
}

void save_session_settings(HostState& state) {
  auto policy = room_policy(*state.relay);
  std::lock_guard lock(state.saved_mutex);
  take_room_policy(state.saved, policy);
  write_saved_settings(state);
}

void apply_session_change(HostState& state, bool ask, bool google_required) {
  set_room_switches(*state.relay, ask, google_required && state.google != nullptr);
  std::lock_guard lock(state.saved_mutex);
  state.saved.require_approval = ask;
  state.saved.require_google_online = google_required;
  write_saved_settings(state);
}

void save_policy_if_changed(HostState& state) {
  auto policy = room_policy(*state.relay);
  std::lock_guard lock(state.saved_mutex);
  if (take_room_policy(state.saved, policy)) write_saved_settings(state);
}

}  // namespace velmora
