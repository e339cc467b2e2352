#pragma once
// The settings-file form of a `Role`: a JSON string holding its name.

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "proto/records.hpp"

namespace velmora {

/// The role's name as a JSON string ("Viewer", "Editor", "Admin", "Owner").
nlohmann::json role_to_json(Role role);

/// Reads a role from its exact name, or from an object whose one member is that name with a null
/// value ({"Admin":null}); none for any other value, which makes the holding file unreadable.
std::optional<Role> role_from_json(const nlohmann::json& value);

}  // namespace velmora
