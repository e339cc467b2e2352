/*
 * Adapts the relay library's calls to the host's types: relay creation, listener start-up, reading
 * and editing the room's admission policy, folder sharing and the host's moderation actions. Most
 * functions forward directly. The rest turn relay errors into HostError, retry a busy port or copy
 * policy lists into the saved settings.
 */
#include "host/relay_bridge.hpp"

#include <spdlog/spdlog.h>

#include "relay/admin.hpp"
#include "relay/shared_folder.hpp"

namespace velmora {

std::shared_ptr<Relay> make_relay(const std::string& session_name, const Key32& secret,
                                  const HostKeypair& keypair,
                                  const boost::asio::any_io_executor& executor) {
  return relay_new(session_name, secret, keypair, executor);
}

Result<std::uint16_t, HostError> start_relay_listener(const std::shared_ptr<Relay>& relay,
                                                      const std::string& address,
                                                      std::uint16_t port) {
  // Example: port 47777 already in use logs a warning and makes a second attempt on port 0; if
  // that also fails, the error carries the second attempt's text.
  auto server = start_relay(relay, address, port);
  // A request for port 0 gets no retry, since it already lets the system choose.
  if (!server && port != 0) {
    spdlog::warn("port {} unavailable ({}); using a random port", port, server.error());
    server = start_relay(relay, address, 0);
  }
  if (!server) return unexpected(HostError{"couldn't listen for connections", {server.error()}});
  // The endpoint's port is the one actually bound, which differs from the request after a fallback
  // or a request for 0.
  return server->endpoint.port();
}

PolicySettings policy_settings(const SessionFile& settings) {
  return PolicySettings{settings.allow,
                        settings.banned,
                        settings.require_approval,
                        settings.require_google_online,
                        settings.default_role,
                        settings.roles};
}

bool take_room_policy(SessionFile& saved, const Policy& policy) {
  // Computed before the copies below, so the result says whether the saved settings were out of
  // date; require_approval and require_google_online are left untouched.
  const bool changed = saved.allow != policy.allow || saved.banned != policy.banned ||
                       saved.roles != policy.roles || saved.default_role != policy.default_role;
  saved.allow = policy.allow;
  saved.banned = policy.banned;
  saved.roles = policy.roles;
  saved.default_role = policy.default_role;
  return changed;
}

Policy room_policy(Relay& relay) {
  return policy_snapshot(relay);
}

void set_room_switches(Relay& relay, bool ask, bool require_google_online) {
  set_admission_switches(relay, ask, require_google_online);
}

Result<std::size_t, HostError> share_folder(const std::shared_ptr<Relay>& relay,
                                            const std::string& project) {
  auto shared = share_project_folder(relay, project);
  // describe turns the share error into the text of the HostError.
  if (!shared) return unexpected(HostError{describe(shared.error()), {}});
  auto folder = current_share(*relay);
  // No current share after a successful call counts as zero files.
  return folder ? shared_file_count(*folder) : 0;
}

Result<void, std::string> remove_peer_as_host(Relay& relay, std::uint16_t peer, bool block) {
  return remove_from_session(relay, std::nullopt, peer, block);
}

Result<void, std::string> set_role_as_host(Relay& relay, std::uint16_t peer, Role role) {
  return set_peer_role(relay, peer, role);
}

bool unblock_as_host(Relay& relay, const std::string& account) {
  return unblock_account(relay, account);
}

void set_default_role(Relay& relay, Role role) {
  edit_room_policy(relay, [role](Policy& policy) { policy.default_role = role; });
}

void forget_allowed_account(Relay& relay, const std::string& account) {
  // Erasing an account that isn't on the list changes nothing; the account's entry in roles stays.
  edit_room_policy(relay, [&account](Policy& policy) { policy.allow.erase(account); });
}

}  // namespace velmora
