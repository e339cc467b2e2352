#pragma once
// Who is in the session and under which rules: the room behind the relay's room lock. The
// shared documents live outside it (documents.hpp), behind locks of their own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/id_token_check.hpp"
#include "proto/records.hpp"

namespace velmora {

/// The person's place in the order of the shared folder's changes (see LandingLog).
struct FileOrderHeard {
  std::uint64_t maker = 0;  ///< the session number its changes land under; 0 before its first
  std::optional<std::uint64_t> landings;  ///< what its last order mark counted, if it sent one
};

/// A place that a person may come back into with its resume token.
struct ResumeEntry {
  std::optional<GoogleIdentity> identity;
  /// None while the person is in the room; the leaving time plus the resume window after.
  std::optional<std::chrono::steady_clock::time_point> expires;
  bool live = true;
  std::uint16_t peer = 0;
  Role role = Role::Editor;
  /// What the person's editor had heard of the shared folder's changes, kept for its next
  /// connection: a send it makes again there, before its first order mark, may have been lost
  /// with the old connection or crossed a change it hadn't heard of, and only this tells which.
  FileOrderHeard heard{};
  /// The person as the room showed them when they left, for the host to act on while they are
  /// away; none while they are in the room.
  std::optional<PeerInfo> seen{};
};

/// One scene operation as the relay logged it.
struct LoggedOp {
  std::uint64_t seq = 0;
  std::uint32_t id = 0;
  std::uint16_t from = 0;
  std::vector<std::uint8_t> op;
};

/// A snapshot asked of one provider for one waiting peer.
struct SnapshotRequest {
  std::uint32_t req = 0;
  std::uint16_t provider = 0;
};

/// One scene: its recent operations, who follows it and who waits for a snapshot.
struct SceneState {
  std::deque<LoggedOp> log;
  std::uint64_t seq = 0;
  std::uint64_t log_bytes = 0;
  std::set<std::uint16_t> subscribers;
  std::map<std::uint16_t, SnapshotRequest> waiting;
  bool holds_slot = false;       ///< once someone who may edit opened it or changed it
  std::uint64_t idle_since = 0;  ///< `Room::scene_idle_count` when the last peer left it
};

/// The session's admission rules; two are equal when all seven fields are.
struct Policy {
  std::set<std::string> allow;         ///< accounts let in without asking
  std::set<std::string> banned;        ///< blocked accounts
  std::map<std::string, Role> roles;   ///< the role an account gets when it joins
  Role default_role = Role::Editor;    ///< the role of anyone else; never `Owner`
  bool ask = true;                     ///< ask before letting in a joiner with a valid link
  bool require_google_online = false;  ///< a joiner over the tunnel must sign in with Google
  bool local_owner = false;  ///< a joiner from this PC with a valid link is the host's editor

  bool operator==(const Policy&) const = default;
};

/// Most operation bytes all scenes' logs keep together: past it the largest log gives up its
/// oldest operations (an editor resuming from before them gets a snapshot instead), so that
/// the logs of the scenes one person keeps open can't swell the host.
inline constexpr std::uint64_t max_scene_logs_bytes = 128ull * 1024 * 1024;

/// The people in the session, the session's admission rules and the scenes; reached only
/// through the relay's `apply` and `read`, under its room lock.
struct Room {
  std::string session_name;
  std::vector<std::uint16_t> replaced;  ///< peers whose place a comeback just took over
  Policy policy;
  Bytes32 secret{};
  std::map<std::uint16_t, PeerInfo> peers;
  std::map<std::uint16_t, std::vector<std::uint8_t>> states;
  std::map<std::uint16_t, std::vector<std::uint8_t>> presence;
  std::map<std::string, SceneState> scenes;
  std::size_t scene_slots = 0;         ///< scenes that hold a slot
  std::uint64_t scene_idle_count = 0;  ///< orders scenes nobody has open, oldest first
  std::map<std::uint16_t, std::size_t> scenes_open;  ///< scenes each peer follows or waits for
  std::uint64_t scene_log_bytes = 0;                 ///< every scene's `log_bytes` together
  std::uint64_t scene_logs_budget = max_scene_logs_bytes;  ///< its bound; tests lower it
  std::map<Token16, ResumeEntry> resume;
  std::uint32_t next_snapshot_request = 1;
  std::uint16_t next_peer_id = 1;
};

/// Most people in a room.
inline constexpr std::size_t max_people = 32;

/// Copies of everyone's `PeerInfo`, ascending id.
std::vector<PeerInfo> roster(const Room& room);

/// Ids of the peers whose role is `Admin` or `Owner`, ascending.
std::vector<std::uint16_t> admin_ids(const Room& room);

/// The next free peer id from `next_peer_id`, skipping 0 and ids in the room, wrapping to 1.
std::uint16_t allocate_peer_id(Room& room);

/// A peer's role; a missing peer counts as `Viewer`.
Role peer_role(const Room& room, std::uint16_t peer);

}  // namespace velmora
