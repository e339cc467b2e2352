#pragma once
// The relay protocol's messages: `ServerMessage` (relay to editor, 25 variants) and
// `ClientMessage` (editor to relay, 22 variants). The variant index on the wire is the position in
// the std::variant; each struct's fields are in wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "proto/decode_error.hpp"
#include "proto/records.hpp"
#include "proto/wire.hpp"

namespace velmora {

namespace server {

/// Admission: the joiner's id, everyone in ascending id order, the resume token.
struct Welcome {
  std::uint16_t you = 0;
  std::vector<PeerInfo> roster;
  Token16 resume{};
  bool resumed = false;
  bool operator==(const Welcome&) const = default;
};
/// A refusal at sign-in or admission, or a removal; the connection ends after it.
struct Denied {
  std::string reason;
  bool operator==(const Denied&) const = default;
};
/// The join waits for an answer; the text names the request code.
struct Pending {
  std::string message;
  bool operator==(const Pending&) const = default;
};
/// A person was admitted.
struct PeerJoined {
  PeerInfo peer;
  bool operator==(const PeerJoined&) const = default;
};
/// A person's record changed.
struct PeerUpdated {
  PeerInfo peer;
  bool operator==(const PeerUpdated&) const = default;
};
/// A person left.
struct PeerLeft {
  std::uint16_t id = 0;
  bool operator==(const PeerLeft&) const = default;
};
/// The whole list of waiting join requests, to admins.
struct Requests {
  std::vector<RequestInfo> requests;
  bool operator==(const Requests&) const = default;
};
/// The e-mail addresses of the blocked accounts, to admins.
struct Blocked {
  std::vector<std::string> emails;
  bool operator==(const Blocked&) const = default;
};
/// An action of this editor was refused; the session goes on.
struct NotAllowed {
  std::string reason;
  bool operator==(const NotAllowed&) const = default;
};
/// Another person's live presence record, as sent.
struct Presence {
  std::uint16_t from = 0;
  Bytes data;
  bool operator==(const Presence&) const = default;
};
/// Another person's editor status record, as sent.
struct State {
  std::uint16_t from = 0;
  Bytes data;
  bool operator==(const State&) const = default;
};
/// The whole shared text document as one CRDT update.
struct DocState {
  std::string path;
  Bytes update;
  bool operator==(const DocState&) const = default;
};
/// The scene is open for this editor.
struct SceneReady {
  std::string path;
  std::uint64_t seq = 0;
  std::optional<Bytes> snapshot;
  bool resumed = false;
  bool operator==(const SceneReady&) const = default;
};
/// One numbered scene operation.
struct SceneOp {
  std::string path;
  std::uint64_t seq = 0;
  std::uint16_t from = 0;
  std::uint32_t id = 0;
  Bytes op;
  bool operator==(const SceneOp&) const = default;
};
/// Another person's transient scene data.
struct SceneLive {
  std::string path;
  std::uint16_t from = 0;
  Bytes data;
  bool operator==(const SceneLive&) const = default;
};
/// A scene note from another person.
struct SceneNote {
  std::string path;
  std::uint16_t from = 0;
  Bytes data;
  bool operator==(const SceneNote&) const = default;
};
/// The relay asks this editor for a snapshot of the scene.
struct SnapshotWanted {
  std::string path;
  std::uint32_t req = 0;
  bool operator==(const SnapshotWanted&) const = default;
};
/// A CRDT update of a shared text document from another person.
struct DocUpdate {
  std::string path;
  std::uint16_t from = 0;
  Bytes update;
  bool operator==(const DocUpdate&) const = default;
};
/// The shared project files and the share's session id.
struct FilesList {
  Token16 tag{};
  std::vector<FileEntry> files;
  bool operator==(const FilesList&) const = default;
};
/// The host doesn't share project files.
struct FilesOff {
  std::string reason;
  bool operator==(const FilesOff&) const = default;
};
/// One piece of a requested file.
struct FileData {
  std::string path;
  Hash32 hash{};
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  Bytes data;
  bool operator==(const FileData&) const = default;
};
/// The requested file isn't shared or can't be read.
struct FileGone {
  std::string path;
  bool operator==(const FileGone&) const = default;
};
/// A shared file changed (entry present) or was deleted (absent); `from` 0 for a change on disk.
struct FileChanged {
  std::string path;
  std::uint16_t from = 0;
  std::optional<FileEntry> entry;
  bool operator==(const FileChanged&) const = default;
};
/// A file change of this editor was refused.
struct FileRefused {
  std::string path;
  std::string reason;
  bool operator==(const FileRefused&) const = default;
};
/// The `t` of the editor's ping, echoed.
struct Pong {
  std::uint64_t t = 0;
  bool operator==(const Pong&) const = default;
};

}  // namespace server

/// Everything the relay tells an editor after the handshake.
using ServerMessage =
    std::variant<server::Welcome, server::Denied, server::Pending, server::PeerJoined,
                 server::PeerUpdated, server::PeerLeft, server::Requests, server::Blocked,
                 server::NotAllowed, server::Presence, server::State, server::DocState,
                 server::SceneReady, server::SceneOp, server::SceneLive, server::SceneNote,
                 server::SnapshotWanted, server::DocUpdate, server::FilesList, server::FilesOff,
                 server::FileData, server::FileGone, server::FileChanged, server::FileRefused,
                 server::Pong>;

namespace client {

/// The sign-in: join proof, display name, Google ID token, resume token.
struct Join {
  std::optional<Key32> auth;
  std::string name;
  std::optional<std::string> id_token;
  std::optional<Token16> resume;
  bool operator==(const Join&) const = default;
};
/// The sender's live presence record.
struct Presence {
  Bytes data;
  bool operator==(const Presence&) const = default;
};
/// The sender's editor status record.
struct State {
  Bytes data;
  bool operator==(const State&) const = default;
};
/// Open a shared text document; `text` seeds it when the relay doesn't hold it yet.
struct DocOpen {
  std::string path;
  std::string text;
  bool operator==(const DocOpen&) const = default;
};
/// A CRDT update of an open document.
struct DocUpdate {
  std::string path;
  Bytes update;
  bool operator==(const DocUpdate&) const = default;
};
/// Stop receiving a document's updates.
struct DocClose {
  std::string path;
  bool operator==(const DocClose&) const = default;
};
/// Open a scene; `since` is the last sequence number held when opening it again.
struct SceneOpen {
  std::string path;
  std::optional<std::uint64_t> since;
  bool operator==(const SceneOpen&) const = default;
};
/// Stop following a scene.
struct SceneClose {
  std::string path;
  bool operator==(const SceneClose&) const = default;
};
/// One scene operation with the sender's own operation id.
struct SceneOp {
  std::string path;
  std::uint32_t id = 0;
  Bytes op;
  bool operator==(const SceneOp&) const = default;
};
/// Transient scene data.
struct SceneLive {
  std::string path;
  Bytes data;
  bool operator==(const SceneLive&) const = default;
};
/// A scene note.
struct SceneNote {
  std::string path;
  Bytes data;
  bool operator==(const SceneNote&) const = default;
};
/// The answer to `SnapshotWanted` with the same `req`: the scene up to `seq`.
struct Snapshot {
  std::string path;
  std::uint32_t req = 0;
  std::uint64_t seq = 0;
  Bytes data;
  bool operator==(const Snapshot&) const = default;
};
/// Ask for the shared files.
struct ListFiles {
  bool operator==(const ListFiles&) const = default;
};
/// Download a shared file.
struct GetFile {
  std::string path;
  bool operator==(const GetFile&) const = default;
};
/// One piece of an upload, laid out like `FileData`.
struct PutFile {
  std::string path;
  Hash32 hash{};
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  Bytes data;
  bool operator==(const PutFile&) const = default;
};
/// Delete a shared file.
struct DeleteFile {
  std::string path;
  bool operator==(const DeleteFile&) const = default;
};
/// An admin's answer to a join request.
struct AnswerRequest {
  std::uint32_t request = 0;
  bool accept = false;
  Role role = Role::Viewer;
  bool always = false;
  bool operator==(const AnswerRequest&) const = default;
};
/// Give a person another role.
struct SetRole {
  std::uint16_t peer = 0;
  Role role = Role::Viewer;
  bool operator==(const SetRole&) const = default;
};
/// Remove a person, and with `ban` also block the account.
struct RemovePeer {
  std::uint16_t peer = 0;
  bool ban = false;
  bool operator==(const RemovePeer&) const = default;
};
/// Lift the block of an account.
struct Unblock {
  std::string email;
  bool operator==(const Unblock&) const = default;
};
/// Answered by `Pong`; `t` is the sender's clock in microseconds since the Unix epoch, or an
/// order mark (`is_order_mark`).
struct Ping {
  std::uint64_t t = 0;
  bool operator==(const Ping&) const = default;
};
/// The editor is leaving.
struct Leave {
  bool operator==(const Leave&) const = default;
};

}  // namespace client

/// A `Ping` whose `t` has this bit set is an order mark of file synchronisation: its `Pong` comes
/// back after everything the relay queued for the editor before it handled the ping, so the
/// editor learns where the host's handling of its own messages stands. A latency ping's time in
/// microseconds reaches this bit only in the year 294,000.
inline constexpr std::uint64_t order_mark_bit = std::uint64_t{1} << 63;

/// Whether a ping's (or pong's) `t` is an order mark.
inline constexpr bool is_order_mark(std::uint64_t t) {
  return (t & order_mark_bit) != 0;
}

/// With order_mark_bit, the rest of `t` is a count of the changes landed in the host's shared
/// folder: in a relay's `Pong`, its count when it answered the mark (a relay that doesn't count
/// echoes the editor's mark, which never has this bit); in an editor's `Ping`, a resume mark:
/// the changes that follow it were made knowing only the changes up to that count, as an earlier
/// connection to the same sharing heard back.
inline constexpr std::uint64_t order_count_bit = std::uint64_t{1} << 62;
/// The count in an order mark's `t` that has order_count_bit.
inline constexpr std::uint64_t order_count_mask = order_count_bit - 1;

/// The reason of a FileRefused that says the change crossed one the host kept: the path changed
/// there after the last order mark the editor heard back before the change, or while the change
/// was being made there. Any other reason refuses the change for itself (the host is stopping,
/// too many uploads, a failed backup...), whatever happened to the path meanwhile.
inline constexpr std::string_view changed_on_host_reason =
    "the host's copy changed meanwhile; it is kept";
/// Why the relay refuses an upload of a path changed since the last order mark the editor heard
/// back, when that very content landed there since (the editor's send of it that an earlier
/// connection never heard back about, or someone's identical one): nothing crossed it; the host's
/// copy, that content or a change made over it, is kept and is the editor's to take.
inline constexpr std::string_view taken_before_reason =
    "the host took this content before; its copy now is kept";

/// The reason of a FileRefused for a change of a peer whose role doesn't let it change files: the
/// same change may go once the role allows it again.
inline constexpr std::string_view viewers_cant_change_reason = "viewers can't change files";

/// Everything an editor tells the relay after the handshake.
using ClientMessage =
    std::variant<client::Join, client::Presence, client::State, client::DocOpen, client::DocUpdate,
                 client::DocClose, client::SceneOpen, client::SceneClose, client::SceneOp,
                 client::SceneLive, client::SceneNote, client::Snapshot, client::ListFiles,
                 client::GetFile, client::PutFile, client::DeleteFile, client::AnswerRequest,
                 client::SetRole, client::RemovePeer, client::Unblock, client::Ping, client::Leave>;

/// Encodes a relay message into fresh bytes; cannot fail.
Bytes encode_server_message(const ServerMessage& message);

/// Decodes one relay message from the start of the bytes; trailing bytes are ignored, malformed
/// input gives the first `DecodeError` met and no partial value.
Result<ServerMessage, DecodeError> decode_server_message(ByteSpan bytes);

/// decode_server_message into `out`: when `out` already holds the same kind of message, its
/// buffers are reused (a reader that keeps its FileData allocates nothing per piece). On error
/// `out` holds some valid but unspecified message.
Result<void, DecodeError> decode_server_message_into(ByteSpan bytes, ServerMessage& out);

/// Encodes an editor message into fresh bytes; cannot fail.
Bytes encode_client_message(const ClientMessage& message);

/// encode_client_message into `out`, reusing its memory.
void encode_client_message_into(const ClientMessage& message, Bytes& out);

/// Decodes one editor message from the start of the bytes; trailing bytes are ignored, malformed
/// input gives the first `DecodeError` met and no partial value.
Result<ClientMessage, DecodeError> decode_client_message(ByteSpan bytes);

/// The debug text of a relay message, such as `PeerLeft { id: 4 }`; never fails.
std::string debug_server_message(const ServerMessage& message);

/// The debug text of an editor message, such as `Ping { t: 17 }`; never fails.
std::string debug_client_message(const ClientMessage& message);

/// The variant name of a relay message ("Welcome", "Pong"), for logs.
std::string_view server_message_name(const ServerMessage& message);

/// The variant name of an editor message ("Join", "Leave"), for logs.
std::string_view client_message_name(const ClientMessage& message);

/// The bytes of file data an editor message carries: an upload piece's, else 0.
std::size_t file_data_bytes(const ClientMessage& message);

}  // namespace velmora
