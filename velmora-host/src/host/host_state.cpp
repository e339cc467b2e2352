/*
 * Carries out the operations on the shared HostState. Each function takes one of the state's three
 * locks at a time, copies out what it needs, and releases the lock before it logs, writes a file
 * or calls into the relay. An invite link combines one snapshot of the status with the settings
 * and the secret, each read under its own lock. Saving settings goes through one SettingsWriter,
 * which save_rule_changes installs together with the relay's policy saver. That writer must exist
 * before save_session_settings is first called.
 */
#include "host/host_state.hpp"

#include <spdlog/spdlog.h>

#include "base/fatal.hpp"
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

// The counter goes up on every edit, even one that changes nothing, so each later save carries a
// higher number than any earlier save.
void HostState::edit_settings(const std::function<void(HostSettings&)>& edit) {
  std::lock_guard lock(settings_mutex_);
  edit(settings_);
  ++settings_change_;
}

Key32 HostState::secret() const {
  std::lock_guard lock(secret_mutex_);
  return secret_;
}

void host_log(HostState& state, std::string_view line) {
  // The record is written before the status lock is taken, so no file output happens while the
  // lock is held.
  spdlog::info("{}", line);
  state.change_status([&](HostStatus& status) { push_log(status, std::string(line)); });
}

void push_log(HostStatus& status, std::string line) {
  // Trims from the front, so the log keeps the newest lines: with 200 lines already present, a new
  // one drops the oldest.
  status.log.push_back(std::move(line));
  while (status.log.size() > max_log_lines) status.log.pop_front();
}

void set_tunnel_status(HostState& state, TunnelStatus tunnel) {
  std::optional<std::string> line;
  state.change_status([&](HostStatus& status) {
    // Comparing with the stored state keeps a repeated report, such as the same error arriving
    // again, from flooding the activity log.
    if (tunnel == status.tunnel) return;
    line = tunnel_log_line(tunnel);
    push_log(status, *line);
    status.tunnel = std::move(tunnel);
  });
  // The log record is written once the status lock is let go: in --editor mode each record is
  // flushed to host.log.
  if (line) spdlog::info("{}", *line);
}

std::optional<InviteLink> invite_data(HostState& state) {
  // The tunnel host and the addresses come from one read, so they describe the same moment; in
  // Internet mode the LAN addresses are left out even when some are known.
  auto [tunnel, lan] = state.read_status([&](const HostStatus& status) {
    std::vector<std::string> addresses;
    if (state.mode != HostMode::Internet) addresses = status.lan_addresses;
    return std::pair(tunnel_host(status.tunnel), std::move(addresses));
  });
  // For example, mode Lan with no private address gives none, since Lan mode has no tunnel host to
  // fall back on.
  if (!tunnel && lan.empty()) return std::nullopt;
  InviteLink link;
  link.n = state.session_name;
  link.t = std::move(tunnel);
  link.l = std::move(lan);
  link.pk = state.host_public_key;
  // The settings and the secret are each read under their own lock after the status lock is
  // released, so no two locks are ever held together.
  link.s = state.settings().pointer_id;
  link.k = state.secret();
  return link;
}

std::optional<std::uint16_t> local_only_port(HostState& state) {
  return state.read_status([&](const HostStatus& status) -> std::optional<std::uint16_t> {
    // Worked cases: mode Both, no LAN address, tunnel Failed gives the port; the same state with a
    // tunnel still starting gives none, because a link is still on its way.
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
  // With no Google state there is no web link, even when a join page is given.
  if (!state.google || !join_page) return std::nullopt;
  auto data = invite_data(state);
  if (!data) return std::nullopt;
  return encode_web_invite_link(*data, *join_page);
}

std::string host_fingerprint(const HostState& state) {
  return host_key_fingerprint(state.host_public_key);
}

Result<void, HostError> new_invite_link(HostState& state) {
  // The new secret is written to its file first; on a failed save the function returns before the
  // state or the relay sees the new secret.
  auto secret = load_or_create_session_secret(state.project_dir, true);
  if (!secret) return unexpected(secret.error());
  {
    std::lock_guard lock(state.secret_mutex_);
    state.secret_ = *secret;
  }
  // The relay is told only after secret_mutex_ is released, so the relay's room lock is never held
  // together with the state's lock.
  set_link_secret(*state.relay, *secret);
  host_log(state, "Made a new invite link; links shared before no longer work");
  return {};
}

void save_session_settings(HostState& state) {
  // The writer is installed by save_rule_changes; reaching this point without it ends the program
  // instead of losing the write.
  if (!state.writer_) fatal("settings saved before the policy saver was installed");
  HostSettings settings;
  std::uint64_t change = 0;
  {
    std::lock_guard lock(state.settings_mutex_);
    settings = state.settings_;
    change = state.settings_change_;
  }
  save_host_settings(state.writer_, std::move(settings), change);
}

bool flush_session_settings(HostState& state, std::chrono::steady_clock::time_point deadline) {
  // With no writer there is nothing pending, which counts as flushed.
  return !state.settings_writer() || flush_settings(*state.settings_writer(), deadline);
}

void apply_session_change(HostState& state, bool ask, bool google_required) {
  // The file keeps the host's choice exactly as asked: with no Google state, asking with Google
  // required saves require_google_online as true, while the room receives false.
  state.edit_settings([&](HostSettings& settings) {
    settings.require_approval = ask;
    settings.require_google_online = google_required;
  });
  // The host's own choice is saved in any case (without Google the room's Google switch stays
  // off); a change of the room's switches reaches the writer through the policy saver.
  save_session_settings(state);
  set_admission_switches(*state.relay, ask, google_required && state.google != nullptr);
}

void save_rule_changes(const std::shared_ptr<HostState>& state, const SessionFile& loaded) {
  // One snapshot of the room's rules serves both the new writer and the comparison below.
  const Policy rules = policy_snapshot(*state->relay);
  // One writer for the state's file, however often the saver is installed.
  if (!state->writer_) {
    state->writer_ = std::make_shared<SettingsWriter>(state->project_dir, state->settings(), rules);
  }
  // The writer, not the state: a change made while the run ends is still written.
  state->relay->set_policy_saver(
      [writer = state->writer_](const Policy& changed, std::uint64_t change) {
        save_rules(writer, changed, change);
      });
  // The file is rebuilt from the loaded settings and the room's actual rules; any difference, such
  // as an Owner default role held as Admin, is written at once.
  if (session_file(host_settings(loaded), rules) != loaded) save_session_settings(*state);
}

}  // namespace velmora
