#pragma once
// Every call the host makes into the relay, in host terms.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host/core_api.hpp"
#include "host/host_error.hpp"
#include "host/session_file.hpp"

namespace velmora {

// Until the relay library is linked in, a room that holds only the session's rules.
struct InterimRelay {
  std::string session_name;
  HostKeypair keypair;
  std::mutex room_mutex;
  Key32 secret{};
  std::set<std::string> allow;
  std::set<std::string> banned;
  std::map<std::string, Role> roles;
  Role default_role = Role::Editor;
  bool ask = true;
  bool require_google_online = false;
  bool local_owner = false;
};
using Relay = InterimRelay;

/// The room's admission rules as the host reads them.
struct PolicyView {
  std::set<std::string> allow;
  std::set<std::string> banned;
  std::map<std::string, Role> roles;
  Role default_role = Role::Editor;
  bool ask = true;
  bool require_google_online = false;
};

/// A new relay for the session.
std::shared_ptr<Relay> make_relay(const std::string& session_name, const Key32& secret,
                                  const HostKeypair& keypair);

/// Serves connections from `listener` until the runtime stops.
void start_relay_accept_loop(const std::shared_ptr<Relay>& relay,
                             boost::asio::ip::tcp::acceptor listener);

/// Puts the saved settings into the room (`open` turns asking off).
void apply_session_policy(Relay& relay, const SessionFile& settings, bool open,
                          bool google_configured);

/// A copy of the room's rules.
PolicyView policy_snapshot(Relay& relay);

/// Sets the room's two switches under its lock and tells admins when the blocked list changed.
void set_room_switches(Relay& relay, bool ask, bool require_google_online);

/// From now on only links made with `secret` let people in.
void set_link_secret(Relay& relay, const Key32& secret);

/// Shares the project folder; the number of shared files, or why it failed.
Result<std::size_t, HostError> share_project_folder(const std::shared_ptr<Relay>& relay,
                                                    const std::string& project);

/// The people in the session, in id order.
std::vector<PeerInfo> list_peers(Relay& relay);

/// The waiting join requests, in id order.
std::vector<RequestInfo> pending_requests(Relay& relay);

/// Lets the request's joiner in with `role`, or declines with none; false when no such request
/// waits.
bool answer_join_request(Relay& relay, std::uint32_t request, std::optional<Role> role,
                         bool always);

/// Removes a person as the host (and blocks their account with `block`); the refusal text when
/// the rules don't allow it.
Result<void, std::string> remove_from_session(Relay& relay, std::uint16_t peer, bool block);

/// Changes a person's role as the host; the refusal text when the rules don't allow it.
Result<void, std::string> set_peer_role(Relay& relay, std::uint16_t peer, Role role);

/// Unblocks an account; false when it wasn't blocked.
bool unblock_account(Relay& relay, const std::string& account);

}  // namespace velmora
