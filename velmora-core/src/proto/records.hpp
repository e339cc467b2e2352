#pragma once
// The records and enums that both directions of the relay protocol are built from.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// A person's rights, in rising order; roles compare by this order.
enum class Role : std::uint8_t { Viewer = 0, Editor = 1, Admin = 2, Owner = 3 };

/// True for `Admin` and `Owner`: they answer join requests, change roles and remove people.
inline bool is_admin_role(Role role) {
  return role == Role::Admin || role == Role::Owner;
}

/// True for every role but `Viewer`: it may change documents, scenes and files.
inline bool can_edit(Role role) {
  return role != Role::Viewer;
}

/// How a person reached the session, decided when the relay accepts the connection.
enum class Via : std::uint8_t { Local = 0, Lan = 1, Tunnel = 2 };

/// Number of `Role` variants; a wire index at or above it is invalid.
inline constexpr std::uint32_t role_count = 4;
/// Number of `Via` variants; a wire index at or above it is invalid.
inline constexpr std::uint32_t via_count = 3;

/// A 32-byte SHA-256 digest, written as raw bytes.
using Hash32 = std::array<std::uint8_t, 32>;
/// A 32-byte key (Noise public key, join proof), written as raw bytes.
using Key32 = std::array<std::uint8_t, 32>;
/// A 16-byte token (resume token, share tag), written as raw bytes.
using Token16 = std::array<std::uint8_t, 16>;

/// One person in the session, as the relay keeps and sends it.
struct PeerInfo {
  std::uint16_t id = 0;
  std::string name;
  std::uint32_t color = 0;  // 0xRRGGBB
  Via via = Via::Local;
  std::optional<std::string> email;
  bool verified = false;
  Role role = Role::Viewer;

  bool operator==(const PeerInfo&) const = default;
};

/// One waiting join request, as admins see it.
struct RequestInfo {
  std::uint32_t id = 0;
  std::string name;
  std::optional<std::string> email;
  Via via = Via::Local;
  bool has_link = false;
  std::string code;

  bool operator==(const RequestInfo&) const = default;
};

/// One file of the shared project folder.
struct FileEntry {
  std::string path;  // project-relative, '/'-separated
  std::uint64_t size = 0;
  Hash32 hash{};

  bool operator==(const FileEntry&) const = default;
};

/// "Viewer", "Editor", "Admin" or "Owner": the name shown to people and kept in settings.
std::string_view role_debug_name(Role role);

/// "viewer", "editor", "admin" or "owner": the command-line form.
std::string_view role_lower_name(Role role);

/// "this PC", "LAN" or "internet".
std::string_view via_text(Via via);

/// The variant name of a `Via` ("Local", "Lan", "Tunnel").
std::string_view via_debug_name(Via via);

/// A role typed by a person: trimmed of Unicode white space, ASCII letters compared without
/// case; none for anything else.
std::optional<Role> parse_role(std::string_view text);

}  // namespace velmora
