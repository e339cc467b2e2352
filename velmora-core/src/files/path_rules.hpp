#pragma once
// Rules for the project-relative and engine paths that peers send each other. Pure functions of
// their text: no disk access; anything doubtful is refused with false.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

/// Longest project-relative path in bytes; both ends of a transfer must agree on it.
inline constexpr std::size_t max_rel_path_bytes = 1024;
/// Longest engine ("res://") path in bytes.
inline constexpr std::size_t max_res_path_bytes = 512;

/// Why a path isn't a valid project-relative path.
enum class PathFault : std::uint8_t {
  bad_length,              ///< empty, or longer than max_rel_path_bytes
  bad_part,                ///< an empty, "." or ".." part
  not_utf8,                ///< bytes that aren't UTF-8
  control_character,       ///< a control character (a tab, a line break)
  reserved_character,      ///< one of \ : * ? " < > |
  ends_with_space_or_dot,  ///< a part ending in ' ' or '.'
  device_name,             ///< a part named like a Windows device ("con", "lpt1.txt")
};

/// The fault as a note tells it of a file: a lower-case clause ("its name holds a control
/// character").
std::string_view describe(PathFault fault);

/// The first rule of is_valid_rel_path that `path` breaks; none when it is valid.
std::optional<PathFault> rel_path_fault(std::string_view path);

/// True for a '/'-separated path of 1 to 1,024 UTF-8 bytes that stays inside the project and
/// names a file Windows can create: no empty, "." or ".." part, no part ending in ' ' or '.',
/// no control or reserved character, no device name such as "con" or "lpt1".
bool is_valid_rel_path(std::string_view path);

/// True for a valid path that file sharing may carry: no part begins with '.', not under
/// "addons/velmora/" (the plugin's own folder), not ending in ".tmp".
bool is_shareable_path(std::string_view path);

/// True for an engine path: "res://" then text without ".." or control characters, at most
/// 512 bytes in all.
bool is_res_path(std::string_view path);

/// The root with each '/'-separated part of `rel` appended as one component; `rel` is not
/// checked, so callers pass a path that passed `is_shareable_path` or a fixed internal one.
std::filesystem::path project_path(const std::filesystem::path& root, std::string_view rel);

}  // namespace velmora
