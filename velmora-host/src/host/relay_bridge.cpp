#include "host/relay_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace net = boost::asio;

std::shared_ptr<Relay> make_relay(const std::string& session_name, const Key32& secret,
                                  const HostKeypair& keypair) {
  auto relay = std::make_shared<Relay>();
  relay->session_name = session_name;
  relay->keypair = keypair;
  relay->secret = secret;
  return relay;
}

void start_relay_accept_loop(const std::shared_ptr<Relay>& relay, net::ip::tcp::acceptor listener) {
  auto loop = [](std::shared_ptr<Relay> keep,
                 net::ip::tcp::acceptor acceptor) -> net::awaitable<void> {
    for (;;) {
      auto socket = co_await acceptor.async_accept(net::use_awaitable);
      socket.close();
    }
    (void)keep;
  };
  auto executor = listener.get_executor();
  net::co_spawn(executor, loop(relay, std::move(listener)), net::detached);
}

void apply_session_policy(Relay& relay, const SessionFile& settings, bool open,
                          bool google_configured) {
  std::lock_guard lock(relay.room_mutex);
  relay.allow = settings.allow;
  relay.banned = settings.banned;
  relay.roles = settings.roles;
  relay.default_role = settings.default_role == Role::Owner ? Role::Admin : settings.default_role;
  relay.ask = settings.require_approval && !open;
  relay.require_google_online = settings.require_google_online && google_configured;
  relay.local_owner = true;
}

PolicyView policy_snapshot(Relay& relay) {
  std::lock_guard lock(relay.room_mutex);
  return {relay.allow,        relay.banned, relay.roles,
          relay.default_role, relay.ask,    relay.require_google_online};
}

void set_room_switches(Relay& relay, bool ask, bool require_google_online) {
  std::lock_guard lock(relay.room_mutex);
  relay.ask = ask;
  relay.require_google_online = require_google_online;
}

void set_link_secret(Relay& relay, const Key32& secret) {
  std::lock_guard lock(relay.room_mutex);
  relay.secret = secret;
}

Result<std::size_t, HostError> share_project_folder(const std::shared_ptr<Relay>&,
                                                    const std::string&) {
  return unexpected(HostError{"file sharing isn't available yet", {}});
}

std::vector<PeerInfo> list_peers(Relay&) {
  return {};
}

std::vector<RequestInfo> pending_requests(Relay&) {
  return {};
}

bool answer_join_request(Relay&, std::uint32_t, std::optional<Role>, bool) {
  return false;
}

Result<void, std::string> remove_from_session(Relay&, std::uint16_t, bool) {
  return unexpected(std::string("they already left"));
}

Result<void, std::string> set_peer_role(Relay&, std::uint16_t, Role) {
  return unexpected(std::string("they already left"));
}

bool unblock_account(Relay& relay, const std::string& account) {
  std::lock_guard lock(relay.room_mutex);
  return relay.banned.erase(account) > 0;
}

}  // namespace velmora
