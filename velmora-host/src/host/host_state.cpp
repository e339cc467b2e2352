#include "host/host_state.hpp"

#include <spdlog/spdlog.h>

#include "host/host_files.hpp"
#include "relay/policy.hpp"

namespace velmora {

HostState::HostState(const Key32& secret, HostSettings settings)
    : settings_(std::move(settings)), secret_(secret) {}

void HostState::change_status(const std::function<void(HostStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  change(status_);
}

HostSettings HostState::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void HostState::edit_settings(const std::function<void(HostSettings&)>& edit) {
  std::lock_guard lock(settings_mutex_);
  edit(settings_);
}

Key32 HostState::secret() const {
  std::lock_guard lock(secret_mutex_);
  return secret_;
}

void host_log(HostState& state, std::string_view line) {
  spdlog::info("{}", line);
  state.change_status([&](HostStatus& status) { push_log(status, std::string(line)); });
}

void push_log(HostStatus& status, std::string line) {
  status.log.push_back(std::move(line));
  while (status.log.size() > max_log_lines) status.log.pop_front();
}

void set_tunnel_status(HostState& state, TunnelStatus tunnel) {
  state.change_status([&](HostStatus& status) {
    if (tunnel == status.tunnel) return;
    auto line = tunnel_log_line(tunnel);
    spdlog::info("{}", line);
    push_log(status, std::move(line));
    status.tunnel = std::move(tunnel);
  });
}

std::optional<InviteLink> invite_data(HostState& state) {
  auto [tunnel, lan] = state.read_status([&](const HostStatus& status) {
    std::vector<std::string> addresses;
    if (state.mode != HostMode::Internet) addresses = status.lan_addresses;
    return std::pair(tunnel_host(status.tunnel), std::move(addresses));
  });
  if (!tunnel && lan.empty()) return std::nullopt;
  InviteLink link;
  link.n = state.session_name;
  link.t = std::move(tunnel);
  link.l = std::move(lan);
  link.pk = state.host_public_key;
  link.s = state.settings().pointer_id;
  link.k = state.secret();
  return link;
}

std::optional<std::uint16_t> local_only_port(HostState& state) {
  return state.read_status([&](const HostStatus& status) -> std::optional<std::uint16_t> {
    bool lan = state.mode != HostMode::Internet && !status.lan_addresses.empty();
    bool no_tunnel = state.mode == HostMode::Lan ||
                     std::holds_alternative<TunnelStatus::Failed>(status.tunnel.state);
    if (lan || !no_tunnel) return std::nullopt;
    return status.port;
  });
}

std::string local_join_line(std::uint16_t port) {
  return "Editors on this computer can join on port " + std::to_string(port) + ".";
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
    std::lock_guard lock(state.secret_mutex_);
    state.secret_ = *secret;
  }
  set_link_secret(*state.relay, *secret);
  host_log(state, "Made a new invite link; links shared before no longer work");
  return {};
}

void save_session_settings(HostState& state) {
  {
    std::lock_guard lock(state.settings_mutex_);
    if (state.saving_) {
      state.save_again_ = true;  // the writing thread takes this change along
      return;
    }
    state.saving_ = true;
  }
  for (;;) {
    // The rules are read after the last change that asked for a save, so the last write is
    // never older than any change.
    auto rules = policy_snapshot(*state.relay);
    auto file = session_file(state.settings(), rules);
    if (auto saved = save_session_file(file, state.project_dir); !saved) {
      spdlog::warn("couldn't save session settings: {}", describe(saved.error()));
    }
    std::lock_guard lock(state.settings_mutex_);
    if (!std::exchange(state.save_again_, false)) {
      state.saving_ = false;
      return;
    }
  }
}

void apply_session_change(HostState& state, bool ask, bool google_required) {
  state.edit_settings([&](HostSettings& settings) {
    settings.require_approval = ask;
    settings.require_google_online = google_required;
  });
  // A change of the room's switches is saved by the policy saver; the host's own choice is
  // saved in any case (without Google the room's Google switch stays off).
  if (!set_admission_switches(*state.relay, ask, google_required && state.google != nullptr)) {
    save_session_settings(state);
  }
}

void save_rule_changes(const std::shared_ptr<HostState>& state, const SessionFile& loaded) {
  std::weak_ptr<HostState> weak = state;
  state->relay->set_policy_saver([weak] {
    if (auto alive = weak.lock()) save_session_settings(*alive);
  });
  if (session_file(host_settings(loaded), policy_snapshot(*state->relay)) != loaded) {
    save_session_settings(*state);
  }
}

}  // namespace velmora
