#pragma once
// The relay: everything a session shares, each independently changing part behind its own
// mutex. Lock order where two are held: room, then outboxes, then one outbox; the pending lock
// is never held together with the room lock, and no lock is held across a network wait.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto/host_key.hpp"
#include "relay/id_token_verifier.hpp"
#include "relay/join_request.hpp"
#include "relay/outbox.hpp"
#include "relay/room.hpp"

namespace velmora {

struct SharedFolder;  // the shared project folder, defined with the file-sharing code

/// Time limits of the relay; tests shorten them, the host keeps the defaults.
struct RelaySettings {
  using Duration = std::chrono::steady_clock::duration;
  Duration first_bytes_timeout = std::chrono::seconds(10);  ///< a connection that says nothing
  Duration upgrade_timeout = std::chrono::seconds(10);      ///< the WebSocket upgrade
  Duration signin_timeout = std::chrono::seconds(10);       ///< handshake, hellos and Join
  Duration approval_timeout = std::chrono::seconds(170);    ///< waiting for the host's answer
  Duration probe_read_timeout = std::chrono::seconds(2);    ///< a probe's request before replying
  Duration ping_interval = std::chrono::seconds(25);        ///< keeps a write tried that often
  Duration resume_window = std::chrono::seconds(600);       ///< a token's life after leaving
  Duration snapshot_timeout = std::chrono::seconds(8);      ///< a scene snapshot's provider
  Duration accept_retry_pause = std::chrono::milliseconds(200);  ///< after a failed accept
};

/// Everything one hosted session shares; one per host process, shared by reference counting.
struct Relay {
  HostKeypair keypair;
  RelaySettings settings;
  /// Where connection tasks and background work of the relay run.
  boost::asio::any_io_executor executor;

  std::mutex room_mutex;
  Room room;

  std::mutex pending_mutex;
  std::map<std::uint32_t, PendingJoin> pending;

  std::mutex share_mutex;
  std::shared_ptr<SharedFolder> share;

  std::mutex self_mutex;
  std::weak_ptr<Relay> self_ref;

  std::mutex outboxes_mutex;
  std::unordered_map<std::uint16_t, std::shared_ptr<PeerOutbox>> outboxes;

  std::mutex verifier_mutex;
  IdTokenVerifier verifier;  ///< empty until the host installs one

  std::atomic<std::uint32_t> next_request_id{1};
};

/// A fresh relay for a session: empty room with the default policy, the given name, secret and
/// key pair; its background work runs on `executor`.
std::shared_ptr<Relay> relay_new(std::string session_name, const Bytes32& secret,
                                 const HostKeypair& keypair, boost::asio::any_io_executor executor,
                                 RelaySettings settings = {});

/// The people in the room, ascending id (takes the room lock).
std::vector<PeerInfo> list_peers(Relay& relay);

/// Installs the verifier that checks ID tokens at sign-in, replacing any earlier one.
void set_token_verifier(Relay& relay, IdTokenVerifier verifier);

}  // namespace velmora
