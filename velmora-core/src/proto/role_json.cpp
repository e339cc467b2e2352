/*
 * Converts a Role to and from JSON through role_debug_name, so a written name is read back as the
 * same role.
 */
#include "proto/role_json.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace velmora {

nlohmann::json role_to_json(Role role) {
  return std::string(role_debug_name(role));
}

namespace {

std::optional<Role> role_from_name(const std::string& name) {
  for (Role role : {Role::Viewer, Role::Editor, Role::Admin, Role::Owner}) {
    if (name == role_debug_name(role)) return role;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Role> role_from_json(const nlohmann::json& value) {
  if (value.is_string()) return role_from_name(value.get<std::string>());
  // The one-member object form, e.g. {"Owner":null}, gives Owner; names match with case, so
  // "owner" gives none.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return role_from_name(value.begin().key());
  }
  return std::nullopt;
}

}  // namespace velmora
