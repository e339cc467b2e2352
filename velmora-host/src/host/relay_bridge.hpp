#pragma once
// Every call the host makes into the relay, in host terms.

#include <boost/asio/any_io_executor.hpp>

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
#include "relay/intake.hpp"
#include "relay/join_requests.hpp"
#include "relay/policy.hpp"
#include "relay/relay.hpp"

namespace velmora {

/// A new relay for the session; its connections run on `executor`.
std::shared_ptr<Relay> make_relay(const std::string& session_name, const Key32& secret,
                                  const HostKeypair& keypair,
                                  const boost::asio::any_io_executor& executor);

/// Binds the relay's listener on address:port and starts accepting; a port that can't be bound
/// (other than 0) falls back, with a warning, to one the system chooses. Gives the port bound.
Result<std::uint16_t, HostError> start_relay_listener(const std::shared_ptr<Relay>& relay,
                                                      const std::string& address,
                                                      std::uint16_t port);

/// The admission rules of the saved settings, as the room takes them over.
PolicySettings policy_settings(const SessionFile& settings);

/// The other way: copies the room's lists and default role into the saved settings (the two
/// switches are saved when the host changes them); true when any of the four changed.
bool take_room_policy(SessionFile& saved, const Policy& policy);

/// A copy of the room's rules.
Policy room_policy(Relay& relay);

/// Sets the room's two switches.
void set_room_switches(Relay& relay, bool ask, bool require_google_online);

/// Shares the project folder; the number of shared files, or why it failed.
Result<std::size_t, HostError> share_folder(const std::shared_ptr<Relay>& relay,
                                            const std::string& project);

/// Removes a person as the host (and blocks their account with `block`); the refusal text when
/// the rules don't allow it.
Result<void, std::string> remove_peer_as_host(Relay& relay, std::uint16_t peer, bool block);

/// Changes a person's role as the host; the refusal text when the rules don't allow it.
Result<void, std::string> set_role_as_host(Relay& relay, std::uint16_t peer, Role role);

/// Unblocks an account; false when it wasn't blocked.
bool unblock_as_host(Relay& relay, const std::string& account);

/// Sets the role that new people get.
void set_default_role(Relay& relay, Role role);

/// Takes an account off the list of accounts let in without asking; its role stays.
void forget_allowed_account(Relay& relay, const std::string& account);

}  // namespace velmora
