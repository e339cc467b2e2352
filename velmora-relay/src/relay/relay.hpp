#pragma once
// The relay: everything one hosted session shares, reached only through the relay's functions.
// Each independently changing part has a mutex of its own: the room, the shared documents (the
// table, and each document's content), the waiting join requests, the outbox registry, the
// shared folder, the ID-token verifier, the policy saver and the intake gate; the backlog of the
// outboxes has one of its own too. Lock order where two are held: room, then outboxes, then one
// outbox; one document, then the document table, then outboxes, then one outbox; pending, then
// gate (a request is queued and its intake place given up at once); the backlog's lock and the
// signal it wakes readers with are taken alone, or last (an outbox tells the backlog it caught up
// after letting its own mutex go). The room lock and the document locks are never held together,
// the pending lock is never held together with the room lock, a connection the gate drops is
// closed once the gate lock is let go, no lock is held across a network wait, and the policy
// saver is called with no relay lock held.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "crypto/host_key.hpp"
#include "crypto/id_token_check.hpp"
#include "relay/admission.hpp"
#include "relay/backlog.hpp"
#include "relay/documents.hpp"
#include "relay/envelope.hpp"
#include "relay/intake_gate.hpp"
#include "relay/join_request.hpp"
#include "relay/outbox.hpp"
#include "relay/room.hpp"

namespace velmora {

struct SharedFolder;  // the shared project folder, defined with the file-sharing code

/// Time limits and intake limits of the relay; tests shorten them, the host keeps the defaults.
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

  /// Connections held at once, admitted or not: the process's usual 1,024 open files less a
  /// quarter for the host's own and the shared folder's. The intake's 512, 32 people and 16
  /// waiting joiners fit, with room for the connections a flood just had dropped while they
  /// close; past it, accepting waits for one to end (the system's queue holds newcomers).
  std::size_t max_connections = 768;

  // Connections before admission (and not waiting for an answer). A flood of them must neither
  // use up the process's open files (1,024 by default) nor the relay's time, and a real joiner
  // from another address must still get in at once.

  /// Connections not yet admitted, in total: half the usual 1,024 open files, leaving the rest
  /// to the 32 people, the 16 waiting joiners, the shared folder's files and the host's own.
  /// Past it the address holding the most places gives up its connection with the least
  /// recent progress (fair shares): a flood from any number of addresses only drops its own
  /// connections while a real joiner's address holds fewer than each of them.
  std::size_t max_unadmitted_connections = 512;
  /// Of those, from one address: two full rooms (32 people each) joining at once from behind
  /// one address (an office through the tunnel, or this computer), so that a flood from one
  /// address only ever drops its own connections.
  std::size_t max_unadmitted_connections_per_address = 64;
  /// Noise handshakes one address may start at once: a full room joining together, each person
  /// once more after a drop.
  std::size_t max_burst_handshakes_per_address = 64;
  /// After the burst, one more handshake per this time and address: a request code has 331,776
  /// values, so hitting a chosen one takes an address days instead of minutes, and one
  /// handshake's key agreements a second cost the relay nothing.
  Duration handshake_interval_per_address = std::chrono::seconds(1);
  /// A handshake whose joiner is admitted (let in at once, approved, or back with a resume
  /// token) is given back to its address, so a room behind one address that drops and comes
  /// back together spends nothing; at most this many at once ...
  std::size_t max_returned_handshakes_per_address = 64;
  /// ... then one per this time. A request code shows before its joiner signs in, so whoever
  /// can be let in (a link or a resume token) could look at each code and sign in only when it
  /// isn't the one they want, getting the handshake back: they still start at most one a second
  /// plus one every two seconds, 1.5 a second, and need on average 331,776 / 1.5 s = 61 hours
  /// (half of them 43 hours) to show a chosen code from one address; others need 92 hours. A
  /// room of 32 behind one address may join and come back three times in a row, at once: 128
  /// handshakes, the burst and 64 given back.
  Duration handshake_return_interval_per_address = std::chrono::seconds(2);
  /// A refused handshake is logged at most once per this time and address.
  Duration handshake_refusal_log_interval = std::chrono::minutes(1);
  /// Addresses whose handshakes are remembered (about 100 bytes each): past it, those whose
  /// allowance is whole again are forgotten, and all of them when over half are still busy,
  /// since a peer with that many addresses isn't held back per address anyway.
  std::size_t max_handshake_addresses = 4096;
  /// Join requests without a link waiting from one address: one person's, and a second editor
  /// started on the same computer. Anyone on the LAN may ask without a link; this keeps one
  /// computer from filling the queue, and a joiner with a link takes a link-less request's
  /// place when the queue is full.
  std::size_t max_linkless_requests_per_address = 2;
  /// Longest that one message of a fast sender waits while the room's outboxes are backed up:
  /// a room whose outboxes stay behind (most of its peers have stopped reading) still moves.
  Duration sender_hold = std::chrono::milliseconds(250);
};

/// The intake gate's limits under `settings`.
IntakeLimits intake_limits(const RelaySettings& settings);

/// Called after every change of the room's rules, with no relay lock held, with the rules as
/// that change left them and the change's number; the host writes its settings file from here.
/// Two calls may overlap and arrive in either order (changes come from several threads): the
/// numbers count the changes in the room's own order, so the higher number holds the newer
/// rules.
using PolicySaver = std::function<void(const Policy& rules, std::uint64_t change)>;

/// Everything one hosted session shares; one per host process, shared by reference counting and
/// made by `relay_new`.
class Relay {
 public:
  Relay(std::string session_name, const Bytes32& secret, const HostKeypair& keypair,
        boost::asio::any_io_executor executor, RelaySettings settings,
        std::vector<boost::asio::any_io_executor> connection_executors);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  /// The host's Noise key pair; never changes.
  const HostKeypair& keypair() const { return keypair_; }
  /// The time limits; never change.
  const RelaySettings& settings() const { return settings_; }
  /// Where the relay's background work runs (the listener, watchdogs, the share watcher), and
  /// each connection on a strand of its own when there are no connection executors.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  /// Where connections run, each on one of these (contexts of one thread each); may be empty.
  const std::vector<boost::asio::any_io_executor>& connection_executors() const {
    return connection_executors_;
  }
  /// A reference of its own for background work; none once the relay is going away.
  std::shared_ptr<Relay> self();

  // The room: the one door to the people and the rules.

  /// Runs `change` on the room under the room lock, starts a snapshot watchdog for every
  /// `SnapshotWanted` it gives, and routes its envelopes in the room's order: the registry is
  /// taken before the room is let go, so no later room change reaches an outbox first.
  void apply(const std::function<Envelopes(Room&)>& change);

  /// Runs `change` as `apply` does, for a change that may touch the room's rules
  /// (`Room::policy`): when the rules differ afterwards, the policy saver is called with them
  /// once every relay lock is let go. Every change of the rules goes through here. Gives whether
  /// the rules changed.
  bool apply_policy_change(const std::function<Envelopes(Room&)>& change);

  /// What `look` makes of the room, taken under the room lock.
  template <class Look>
  std::invoke_result_t<Look&, const Room&> read(Look&& look) {
    std::lock_guard lock(room_mutex_);
    return look(std::as_const(room_));
  }

  /// Admission: runs `decide` under the room lock; when it admits, the joiner's `outbox` is
  /// registered, the outboxes of the peers a comeback replaced are closed, and the envelopes are
  /// routed (the joiner's own first, so `Welcome` is always its first message) before the room
  /// is let go. Gives the admission or `decide`'s refusal.
  Result<Admitted, std::string> admit(
      const std::function<Result<Admitted, std::string>(Room&)>& decide,
      std::shared_ptr<PeerOutbox> outbox);

  // The shared documents: their own table and locks, reached through documents.hpp.

  /// The shared documents.
  DocTable& documents() { return docs_; }

  // The outbox registry.

  /// Routes envelopes that no room change made: each is encoded once and pushed, in list order,
  /// into the outboxes of its route; a message for a peer without an outbox is dropped.
  void route(Envelopes envelopes);
  /// The outbox of an admitted peer whose connection is open, or none.
  std::shared_ptr<PeerOutbox> outbox(std::uint16_t peer);
  /// Registers an outbox for a peer without an admission (a stand-in for a connection in tests).
  void register_outbox(std::uint16_t peer, std::shared_ptr<PeerOutbox> outbox);
  /// Takes a departing peer's outbox out of the registry.
  void unregister_outbox(std::uint16_t peer);

  // The backlog of the outboxes.

  /// What every connection's outbox reports to and every reader counts its messages with.
  const std::shared_ptr<Backlog>& backlog() const { return backlog_; }
  /// Whether the room's outboxes are backed up: more than half of the open ones, and at least
  /// two, are behind (`PeerOutbox::behind`). Looked at again at most once a millisecond, unless
  /// `afresh` (after the backlog said an outbox caught up).
  bool backed_up(std::chrono::steady_clock::time_point now, bool afresh = false);

  // Waiting join requests.

  /// The next join-request id: 1 first, one more each time, wrapping like any u32.
  std::uint32_t take_request_id() { return next_request_id_.fetch_add(1); }
  /// Queues a request within `limits` (requests whose joiner has gone don't count and are
  /// dropped). A request without a link is refused when its address or the queue is full; one
  /// with a link counts only the requests with a link, and when link-less ones fill the queue
  /// the newest of them is taken out for it and handed back, for its joiner to be told. A
  /// queued request's connection gives up its intake place `intake_ticket` (0: none); one that
  /// no longer holds it (dropped meanwhile) is not queued.
  QueueOutcome queue_request(PendingJoin request, const QueueLimits& limits,
                             std::uint64_t intake_ticket);
  /// Takes a waiting request out; none when it isn't waiting (answered, or its joiner gone).
  std::optional<PendingJoin> take_request(std::uint32_t id);
  /// The waiting requests in arrival order; requests whose joiner has gone are dropped.
  std::vector<RequestInfo> waiting_requests();

  // Connections before admission: the intake gate.

  /// Gives a connection from `address` a place before admission, dropping others to make room
  /// within the intake limits (their `drop` is called once the gate lock is let go); gives its
  /// ticket.
  std::uint64_t take_intake_place(std::string address, std::function<void()> drop);
  /// The connection made progress: connections with older progress are dropped before it.
  void note_intake_progress(std::uint64_t ticket);
  /// Counts the connection's place under `address` from now on, as progress.
  void move_intake_place(std::uint64_t ticket, std::string address);
  /// Frees the connection's place (admitted, waiting for an answer, or gone); gives whether it
  /// still held one (it doesn't once dropped).
  bool free_intake_place(std::uint64_t ticket);
  /// Whether `address` may start a Noise handshake now; counts it when it may.
  bool take_handshake(const std::string& address);
  /// A joiner from `address` was admitted: its handshake is given back, within the limits.
  void give_back_handshake(const std::string& address);
  /// Whether a handshake refused to `address` now is to be logged (once a minute at most).
  bool tell_handshake_refusal(const std::string& address);
  /// Connections that hold a place before admission.
  std::size_t intake_places();

  // The shared project folder.

  /// Stores the folder being shared, replacing any earlier one.
  void set_share(std::shared_ptr<SharedFolder> folder);
  /// The folder being shared, if any.
  std::shared_ptr<SharedFolder> share();

  // The ID-token verifier.

  /// Installs the verifier that checks ID tokens at sign-in, replacing any earlier one.
  void set_verifier(IdTokenVerifier verifier);
  /// Checks a token with the installed verifier; none when there is no verifier.
  std::optional<Result<GoogleIdentity, std::string>> verify_id_token(const std::string& token);

  // The policy saver.

  /// Installs the function called after every change of the rules, replacing any earlier one.
  void set_policy_saver(PolicySaver saver);

 private:
  friend std::shared_ptr<Relay> relay_new(std::string, const Bytes32&, const HostKeypair&,
                                          boost::asio::any_io_executor, RelaySettings,
                                          std::vector<boost::asio::any_io_executor>);

  void start_snapshot_watchdogs(const Envelopes& envelopes);
  void push_envelopes(Envelopes& envelopes);  // the registry lock is held

  const HostKeypair keypair_;
  const RelaySettings settings_;
  const boost::asio::any_io_executor executor_;
  const std::vector<boost::asio::any_io_executor> connection_executors_;
  const std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();

  std::mutex room_mutex_;
  Room room_;
  std::uint64_t policy_changes_ = 0;  // numbers the changes of the room's rules

  DocTable docs_;

  std::mutex pending_mutex_;
  std::map<std::uint32_t, PendingJoin> pending_;

  std::mutex gate_mutex_;
  IntakeGate gate_;

  std::mutex outboxes_mutex_;
  std::unordered_map<std::uint16_t, std::shared_ptr<PeerOutbox>> outboxes_;

  std::mutex share_mutex_;
  std::shared_ptr<SharedFolder> share_;

  std::mutex verifier_mutex_;
  IdTokenVerifier verifier_;  // empty until the host installs one

  std::mutex saver_mutex_;
  PolicySaver saver_;  // none until the host installs one

  std::mutex self_mutex_;
  std::weak_ptr<Relay> self_;

  std::atomic<std::uint32_t> next_request_id_{1};

  // The last answer of `backed_up` and when it was worked out (steady clock ticks).
  std::atomic<bool> backed_up_{false};
  std::atomic<std::int64_t> backed_up_at_{0};
};

/// A fresh relay for a session: an empty room with the default rules, the given name, secret
/// and key pair; its background work runs on `executor`, its connections on the
/// `connection_executors` (contexts of one thread each: the host's runtime has one per
/// processor), or each on a strand of `executor` when none are given.
std::shared_ptr<Relay> relay_new(
    std::string session_name, const Bytes32& secret, const HostKeypair& keypair,
    boost::asio::any_io_executor executor, RelaySettings settings = {},
    std::vector<boost::asio::any_io_executor> connection_executors = {});

/// The people in the room, ascending id.
std::vector<PeerInfo> list_peers(Relay& relay);

/// The people whose connection dropped a moment ago and who may still come back into their
/// place, ascending id (`away_people`); not counted among the people in the room.
std::vector<PeerInfo> list_away_peers(Relay& relay);

/// Installs the verifier that checks ID tokens at sign-in, replacing any earlier one.
void set_token_verifier(Relay& relay, IdTokenVerifier verifier);

}  // namespace velmora
