/*
 * Runs each send through an optional SessionLink from the script side. A null link returns false
 * at once, before any path is marked or any role message is built.
 */
#include "lib/session_calls.hpp"

#include "lib/script_input.hpp"

namespace velmora {

bool open_scene(SessionLink* link, const std::string& path, std::int64_t since) {
  if (!link) return false;
  link->set_path_open(path, true);
  return link->send(scene_open_message(path, since));
}

bool close_scene(SessionLink* link, const std::string& path) {
  if (!link) return false;
  link->set_path_open(path, false);
  return link->send(scene_close_message(path));
}

bool send_set_role(SessionLink* link, std::int64_t peer, std::string_view role) {
  if (!link) return false;
  std::optional<ClientMessage> message = set_role_message(peer, role);
  // The && stops at an empty optional, so *message is dereferenced and moved only when
  // set_role_message built a message.
  return message && link->send(std::move(*message));
}

bool send_message(SessionLink* link, ClientMessage message) {
  return link && link->send(std::move(message));
}

}  // namespace velmora
