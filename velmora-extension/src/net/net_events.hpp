#pragma once
// What crosses between the editor's thread and the network side: the commands of a session
// (`NetCommand`), the events that poll() hands out (`NetEvent`) and the document payloads
// (`DocDelivery`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "filesync/file_sync.hpp"
#include "client/presence.hpp"
#include "proto/messages.hpp"

namespace velmora {

/// The state words of a `Status` event.
enum class SessionState { Connecting, Pending, Connected, Reconnecting, Disconnected, Idle };

/// "connecting", "pending", "connected", "reconnecting", "disconnected" or "idle".
std::string_view session_state_word(SessionState state);

namespace net_command {
/// Send the stored editor status.
struct StateChanged {};
/// Send one message.
struct Send {
  ClientMessage message;
};
/// End the session.
struct Leave {};
/// Drop the connection as if it were lost and stay away for that many seconds.
struct DebugDrop {
  std::uint64_t secs = 0;
};
/// Send one message of the file thread of one connection (`from`, the thread's channel);
/// dropped when that connection has ended.
struct FileSend {
  std::shared_ptr<const void> from;
  ClientMessage message;
};
}  // namespace net_command

/// One item of a session's command channel.
using NetCommand = std::variant<net_command::StateChanged, net_command::Send, net_command::Leave,
                                net_command::DebugDrop, net_command::FileSend>;

/// Commands waiting for the session task: beyond this many the file thread waits, so an
/// upload's pieces are read from disk only as the connection takes them. The editor's own
/// commands are never held back.
inline constexpr std::size_t max_queued_commands = 8;

/// The two ends of a session's command channel.
using CommandSender = ChannelSender<NetCommand>;
using CommandReceiver = ChannelReceiver<NetCommand>;

/// One session heard on the LAN.
struct LanSession {
  std::string name;
  std::string addr;  ///< "address:port", or the address alone for an undecodable beacon
  std::string key;   ///< base64url, empty when unknown
  std::string fingerprint;
  std::uint16_t people = 0;
  bool asks = true;
  std::string problem;  ///< empty, or why it can't be joined from here
  bool operator==(const LanSession&) const = default;
};

namespace net_event {
struct Status {
  std::string message;
  std::string session;
  SessionState state = SessionState::Idle;
  bool operator==(const Status&) const = default;
};
struct Welcome {
  std::uint16_t you = 0;
  std::string session;
  bool resumed = false;
  bool operator==(const Welcome&) const = default;
};
struct Roster {
  std::vector<PeerInfo> peers;  ///< ascending id
  bool operator==(const Roster&) const = default;
};
struct State {
  std::uint16_t id = 0;
  PresenceState state;
  bool operator==(const State&) const = default;
};
struct Ping {
  double ms = 0;
  bool operator==(const Ping&) const = default;
};
struct Link {
  std::string link;
  bool operator==(const Link&) const = default;
};
struct Lan {
  std::vector<LanSession> sessions;
  bool operator==(const Lan&) const = default;
};
struct HostKey {
  std::string addr, key, fingerprint, error;
  bool operator==(const HostKey&) const = default;
};
struct Google {
  bool operator==(const Google&) const = default;
};
struct Files {
  FileSyncEvent event;
  bool operator==(const Files&) const = default;
};
// The relay's own records, handed on as they were decoded (moved, never copied field by field).
using Requests = server::Requests;
using Blocked = server::Blocked;
using NotAllowed = server::NotAllowed;
using SceneReady = server::SceneReady;
using SceneOp = server::SceneOp;
using SceneLive = server::SceneLive;
using SceneNote = server::SceneNote;
using SnapshotWanted = server::SnapshotWanted;
}  // namespace net_event

/// One event for poll(), in the order of the script's "type" numbers.
using NetEvent =
    std::variant<net_event::Status, net_event::Welcome, net_event::Roster, net_event::State,
                 net_event::Ping, net_event::Link, net_event::Lan, net_event::HostKey,
                 net_event::Google, net_event::Files, net_event::Requests, net_event::Blocked,
                 net_event::NotAllowed, net_event::SceneReady, net_event::SceneOp,
                 net_event::SceneLive, net_event::SceneNote, net_event::SnapshotWanted>;

/// Whether a delivery holds a document's whole shared copy or one change.
enum class DocDeliveryKind : std::uint8_t { State = 0, Update = 1 };

/// A document payload for poll(): a Yjs v1 update for the document at `path`.
struct DocDelivery {
  std::string path;
  DocDeliveryKind kind = DocDeliveryKind::Update;
  Bytes data;
  bool operator==(const DocDelivery&) const = default;
};

/// The connection counters that net_stats() reports.
struct NetStats {
  std::string url;
  std::optional<std::chrono::steady_clock::time_point> connected_since;
  double ping_ms = 0;
  std::uint64_t msgs_in = 0, msgs_out = 0, bytes_in = 0, bytes_out = 0;
  std::uint32_t reconnects = 0;
};

}  // namespace velmora
