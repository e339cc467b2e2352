#pragma once
// The one shared object of a running host: its fixed facts, and three parts that change on
// their own, each behind a mutex of its own that only HostState's functions take: the status
// with the activity log, the host's own saved settings, and the session secret. No two of the
// three locks are ever held together, the relay's room lock is never held with any of them, and
// no lock is held across file I/O (a log record included): the settings file is written by its
// own writer (`SettingsWriter`) on the blocking pool.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "host/core_api.hpp"
#include "host/host_error.hpp"
#include "host/host_mode.hpp"
#include "host/session_file.hpp"
#include "host/settings_writer.hpp"
#include "host/tunnel_status.hpp"
#include "relay/relay.hpp"

namespace velmora {

class GoogleState;

/// The activity log keeps this many lines, dropping the oldest first.
inline constexpr std::size_t max_log_lines = 200;

struct HostStatus {
  std::vector<std::string> lan_addresses;  // "a.b.c.d:port", sorted
  std::deque<std::string> log;
  TunnelStatus tunnel;
  std::uint16_t port = 0;
  bool beacon_ok = false;
};

class HostState {
 public:
  /// A state holding `secret` and the host's own part of the loaded settings file; the fixed
  /// facts below are filled in by whoever builds it, before it is shared.
  HostState(const Key32& secret, HostSettings settings);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // Fixed facts, set before the state is shared.
  boost::asio::any_io_executor runtime;
  std::string session_name;
  std::string project_dir;
  std::shared_ptr<Relay> relay;
  Key32 host_public_key{};
  std::shared_ptr<GoogleState> google;  // present only with a Google configuration
  HostMode mode = HostMode::Both;

  // The status: one door for readers and one for writers.

  /// What `look` makes of the status, taken under the status lock.
  template <class Look>
  std::invoke_result_t<Look&, const HostStatus&> read_status(Look&& look) const {
    std::lock_guard lock(status_mutex_);
    return look(std::as_const(status_));
  }
  /// Runs `change` on the status under the status lock.
  void change_status(const std::function<void(HostStatus&)>& change);

  // The host's own saved settings.

  /// A copy of the host's own settings.
  HostSettings settings() const;
  /// Changes the host's own settings in memory; `save_session_settings` writes them.
  void edit_settings(const std::function<void(HostSettings&)>& edit);
  /// The writer of the settings file, for whatever must outlive the state (the end of the run).
  const std::shared_ptr<SettingsWriter>& settings_writer() const { return writer_; }

  // The session secret.

  /// The secret that invite links carry.
  Key32 secret() const;

 private:
  friend Result<void, HostError> new_invite_link(HostState& state);
  friend void save_session_settings(HostState& state);
  friend void save_rule_changes(const std::shared_ptr<HostState>& state, const SessionFile& loaded);

  mutable std::mutex status_mutex_;
  HostStatus status_;

  mutable std::mutex settings_mutex_;
  HostSettings settings_;
  std::uint64_t settings_change_ = 0;       // counts the edits, so the writer keeps the newest
  std::shared_ptr<SettingsWriter> writer_;  // set by save_rule_changes, before the state is shared

  mutable std::mutex secret_mutex_;
  Key32 secret_{};
};

/// Writes an INFO record with the line and appends it to the activity log.
void host_log(HostState& state, std::string_view line);

/// Appends a line to the activity log (inside a status change), keeping the last 200.
void push_log(HostStatus& status, std::string line);

/// Stores a new tunnel state and logs its line; the same state again changes and logs nothing.
void set_tunnel_status(HostState& state, TunnelStatus tunnel);

/// The current invite record; none while there is neither a tunnel host nor a LAN address.
std::optional<InviteLink> invite_data(HostState& state);

/// The relay's port when no link can be made and none is on its way: no LAN address (that the
/// mode puts in links) and no tunnel (mode `lan`, or a tunnel that gave up). Editors on this
/// computer can still join on that port.
std::optional<std::uint16_t> local_only_port(HostState& state);

/// "Editors on this computer can join on port {port}."
std::string local_join_line(std::uint16_t port);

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

/// Has the settings file written with the host's own settings as they are now and the room's
/// newest rules, on the blocking pool (a failure is logged as a warning); the file ends with the
/// latest of both whatever order the writes were asked for in.
void save_session_settings(HostState& state);

/// Writes on the calling thread whatever settings are still waiting to be written, after a
/// write in progress (waited for until `deadline`); false when that write was still going.
bool flush_session_settings(HostState& state, std::chrono::steady_clock::time_point deadline);

/// Sets the room's ask and Google switches (Google stays off in the room without a Google
/// state) and saves both, as asked, in the settings file.
void apply_session_change(HostState& state, bool ask, bool google_required);

/// From now on every change of the room's rules is handed to the settings file's writer, which
/// writes it on the blocking pool: the relay's policy saver. `loaded` is the file the rules were
/// applied from; when the room holds other rules (an `Owner` default role becomes `Admin`), the
/// file is written at once.
void save_rule_changes(const std::shared_ptr<HostState>& state, const SessionFile& loaded);

}  // namespace velmora
