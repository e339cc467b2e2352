/*
 * Converts the script's int64, text and byte arguments into protocol fields and ClientMessage
 * alternatives. Too-wide ids are cut to their low bits, while ports, drop seconds and sequence
 * numbers are rejected or clamped instead.
 */
#include "lib/script_input.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "crypto/host_key.hpp"
#include "links/invite_link.hpp"

namespace velmora {
namespace {

// Protocol fields narrower than a script's int keep the int's low bits.
std::uint32_t low32(std::int64_t v) {
  // For example, 0x100000005 gives 5 and -1 gives 0xFFFFFFFF.
  return static_cast<std::uint32_t>(v);
}
std::uint16_t low16(std::int64_t v) {
  return static_cast<std::uint16_t>(v);
}

// seconds a session may be told to stay away by debug_drop
constexpr std::int64_t max_drop_seconds = 600;

}  // namespace

std::optional<std::uint16_t> join_port(std::int64_t port) {
  // Out-of-range ports are refused rather than truncated, so 70000 can't silently become port
  // 4464.
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::uint64_t drop_seconds(std::int64_t secs) {
  // For example, -5 gives 0 and 1000 gives 600.
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(secs, 0, max_drop_seconds));
}

std::string role_word(std::optional<Role> role) {
  return role ? std::string(role_lower_name(*role)) : std::string();
}

std::string key_fingerprint(std::string_view key) {
  // Surrounding white space is trimmed before decoding, so a pasted key with a trailing newline
  // still decodes.
  std::optional<Key32> decoded = decode_key32(trim_unicode_space(key));
  return decoded ? host_key_fingerprint(*decoded) : std::string();
}

ClientMessage scene_open_message(std::string path, std::int64_t since) {
  std::optional<std::uint64_t> from;
  // A since of 0 is kept as a real starting point; only negative values mean no starting point.
  if (since >= 0) from = static_cast<std::uint64_t>(since);
  return client::SceneOpen{std::move(path), from};
}

ClientMessage scene_close_message(std::string path) {
  return client::SceneClose{std::move(path)};
}

ClientMessage scene_op_message(std::string path, std::int64_t id, Bytes op) {
  return client::SceneOp{std::move(path), low32(id), std::move(op)};
}

ClientMessage scene_live_message(std::string path, Bytes data) {
  return client::SceneLive{std::move(path), std::move(data)};
}

ClientMessage scene_note_message(std::string path, Bytes data) {
  return client::SceneNote{std::move(path), std::move(data)};
}

ClientMessage snapshot_message(std::string path, std::int64_t req, std::int64_t seq, Bytes data) {
  // A negative seq becomes 0, while the request id wraps through low32.
  auto clamped_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(seq, 0));
  return client::Snapshot{std::move(path), low32(req), clamped_seq, std::move(data)};
}

ClientMessage answer_request_message(std::int64_t request, bool accept, std::string_view role,
                                     bool always) {
  // An unknown role word still yields a message, unlike set_role_message, which sends nothing for
  // one.
  Role chosen = parse_role(role).value_or(Role::Editor);
  return client::AnswerRequest{low32(request), accept, chosen, always};
}

std::optional<ClientMessage> set_role_message(std::int64_t peer, std::string_view role) {
  std::optional<Role> parsed = parse_role(role);
  if (!parsed) return std::nullopt;
  return ClientMessage{client::SetRole{low16(peer), *parsed}};
}

ClientMessage remove_peer_message(std::int64_t peer, bool ban) {
  return client::RemovePeer{low16(peer), ban};
}

ClientMessage unblock_message(std::string email) {
  return client::Unblock{std::move(email)};
}

}  // namespace velmora
