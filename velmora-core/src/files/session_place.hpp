#pragma once
// Where a host's run shares its project folder from. Beside its session marker (the run's session
// id in hexadecimal, ".godot/velmora_session", which older editors compare alone) the host keeps
// ".godot/velmora_session_folder": the same session id, the id of the system's run and the
// folder's identity. A copy of the folder carries both files but sits elsewhere: an editor takes
// its folder for the host's own only when the place names its folder, on this computer, now.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_identity.hpp"
#include "proto/records.hpp"

namespace velmora {

/// The file that names the place, relative to the project root.
inline constexpr std::string_view session_place_path = ".godot/velmora_session_folder";

/// A run's session id, the system's run it belongs to and the identity of its folder.
struct SessionPlace {
  Token16 session{};
  std::string boot;
  platform::FolderIdentity folder;
  bool operator==(const SessionPlace&) const = default;
};

/// The place of `root` for the run `session`, here and now; none when the system's run or the
/// folder's identity can't be read.
std::optional<SessionPlace> current_session_place(const std::filesystem::path& root,
                                                  const Token16& session);

/// The file's text: one line of "<session id, 32 lower-case hex digits> <boot id> <device>
/// <inode>" (both numbers decimal), with a line end.
std::string session_place_text(const SessionPlace& place);

/// Reads session_place_text's form, white space around it allowed; none for any other text.
std::optional<SessionPlace> parse_session_place(std::string_view text);

}  // namespace velmora
