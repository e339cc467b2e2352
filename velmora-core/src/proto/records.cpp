/*
 * Maps the Role and Via enums to their display, debug and command-line names, and turns typed text
 * back into a Role by trimming it, lowering its ASCII letters and matching each role's lower-case
 * name.
 */
#include "proto/records.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace velmora {

std::string_view role_debug_name(Role role) {
  switch (role) {
    case Role::Viewer:
      return "Viewer";
    case Role::Editor:
      return "Editor";
    case Role::Admin:
      return "Admin";
    case Role::Owner:
      return "Owner";
  }
  // Reached only for a value outside the four enumerators, which then reads as Viewer; the
  // fallbacks below likewise return their first name.
  return "Viewer";
}

std::string_view role_lower_name(Role role) {
  switch (role) {
    case Role::Viewer:
      return "viewer";
    case Role::Editor:
      return "editor";
    case Role::Admin:
      return "admin";
    case Role::Owner:
      return "owner";
  }
  return "viewer";
}

std::string_view via_text(Via via) {
  switch (via) {
    case Via::Local:
      return "this PC";
    case Via::Lan:
      return "LAN";
    case Via::Tunnel:
      return "internet";
  }
  return "this PC";
}

std::string_view via_debug_name(Via via) {
  switch (via) {
    case Via::Local:
      return "Local";
    case Via::Lan:
      return "Lan";
    case Via::Tunnel:
      return "Tunnel";
  }
  return "Local";
}

std::optional<Role> parse_role(std::string_view text) {
  std::string lowered(trim_unicode_space(text));
  for (char& c : lowered) {
    // Only ASCII letters are folded and other bytes must already match, so "  ADMIN " becomes
    // "admin" and gives Admin.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (Role role : {Role::Viewer, Role::Editor, Role::Admin, Role::Owner}) {
    if (lowered == role_lower_name(role)) return role;
  }
  return std::nullopt;
}

}  // namespace velmora
