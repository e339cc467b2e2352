#pragma once
// The message methods' sends: each hands one message to the session, true when the session
// took it. Without a session link (no network side) they do nothing and give false.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/session_link.hpp"

namespace velmora {

/// Marks the scene's path open (even when the message can't go), then sends SceneOpen.
bool open_scene(SessionLink* link, const std::string& path, std::int64_t since);
/// Unmarks the scene's path (even when the message can't go), then sends SceneClose.
bool close_scene(SessionLink* link, const std::string& path);
/// Sends SetRole; false without sending when the word names no role.
bool send_set_role(SessionLink* link, std::int64_t peer, std::string_view role);
/// Sends one message.
bool send_message(SessionLink* link, ClientMessage message);

}  // namespace velmora
