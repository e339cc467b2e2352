#pragma once
// The one shared object of a running host: its fixed facts, its status with the activity log,
// the last saved settings and the session secret, each changing part behind its own mutex.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "host/core_api.hpp"
#include "host/host_error.hpp"
#include "host/host_mode.hpp"
#include "host/relay_bridge.hpp"
#include "host/session_file.hpp"
#include "host/tunnel_status.hpp"

namespace velmora {

struct GoogleState;

/// The activity log keeps this many lines, dropping the oldest first.
inline constexpr std::size_t max_log_lines = 200;

struct HostStatus {
  std::vector<std::string> lan_addresses;  // "a.b.c.d:port", sorted
  std::deque<std::string> log;
  TunnelStatus tunnel;
  std::uint16_t port = 0;
  bool beacon_ok = false;
};

struct HostState {
  boost::asio::any_io_executor runtime;
  std::string session_name;
  std::string project_dir;
  std::shared_ptr<Relay> relay;
  Key32 host_public_key{};
  std::shared_ptr<GoogleState> google;  // present only with a Google configuration
  HostMode mode = HostMode::Both;

  std::mutex status_mutex;  // lock order: status, saved, secret
  HostStatus status;
  std::mutex saved_mutex;
  SessionFile saved;
  std::mutex secret_mutex;
  Key32 secret{};
};

/// Writes an INFO record with the line and appends it to the activity log.
void host_log(HostState& state, std::string_view line);

/// Appends a line to the activity log (caller holds the status lock), keeping the last 200.
void push_log(HostStatus& status, std::string line);

/// Stores a new tunnel state and logs its line; the same state again changes and logs nothing.
void set_tunnel_status(HostState& state, TunnelStatus tunnel);

/// The current invite record; none while there is neither a tunnel host nor a LAN address.
std::optional<InviteLink> invite_data(HostState& state);

/// The app form of the current invite link, if any.
std::optional<std::string> invite_link(HostState& state);

/// The web form of the current invite link on `join_page`; none without a page or a link.
std::optional<std::string> web_invite_link(HostState& state,
                                           const std::optional<std::string>& join_page);

/// The host key's fingerprint, as shown to people.
std::string host_fingerprint(const HostState& state);

/// Makes and saves a new session secret, so that earlier links stop working; on a failed save
/// nothing changes and the error is returned.
Result<void, HostError> new_invite_link(HostState& state);

/// Copies the room's lists and default role into the saved settings and writes the file; a
/// failure is logged as a warning.
void save_session_settings(HostState& state);

/// Sets the room's ask and Google switches and saves both in the settings file.
void apply_session_change(HostState& state, bool ask, bool google_required);

/// Saves the settings when the room's lists or default role differ from the saved copy.
void save_policy_if_changed(HostState& state);

}  // namespace velmora
