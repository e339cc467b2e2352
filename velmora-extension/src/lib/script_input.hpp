#pragma once
// The scripting methods' conversions of script values into the system's: narrowing and
// clamping of 64-bit ints, role words, and the relay messages the methods send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/messages.hpp"

namespace velmora {

/// A join_local port: none below 0 or above 65535.
std::optional<std::uint16_t> join_port(std::int64_t port);
/// debug_drop's seconds, clamped to 0..600.
std::uint64_t drop_seconds(std::int64_t secs);
/// "viewer" to "owner" for a role, the empty text for none.
std::string role_word(std::optional<Role> role);
/// The fingerprint of a host key given as base64url without padding (white space around it
/// ignored); empty when the text isn't exactly 32 bytes of key.
std::string key_fingerprint(std::string_view key);

/// SceneOpen; a `since` below 0 means none.
ClientMessage scene_open_message(std::string path, std::int64_t since);
ClientMessage scene_close_message(std::string path);
/// SceneOp with the low 32 bits of `id`.
ClientMessage scene_op_message(std::string path, std::int64_t id, Bytes op);
ClientMessage scene_live_message(std::string path, Bytes data);
ClientMessage scene_note_message(std::string path, Bytes data);
/// Snapshot with the low 32 bits of `req` and `seq` clamped to 0 or more.
ClientMessage snapshot_message(std::string path, std::int64_t req, std::int64_t seq, Bytes data);
/// AnswerRequest with the low 32 bits of `request`; a role word that names no role gives Editor.
ClientMessage answer_request_message(std::int64_t request, bool accept, std::string_view role,
                                     bool always);
/// SetRole with the low 16 bits of `peer`; none when the word names no role.
std::optional<ClientMessage> set_role_message(std::int64_t peer, std::string_view role);
/// RemovePeer with the low 16 bits of `peer`.
ClientMessage remove_peer_message(std::int64_t peer, bool ban);
ClientMessage unblock_message(std::string email);

}  // namespace velmora
