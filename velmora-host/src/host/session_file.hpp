#pragma once
// The per-project session settings file: who gets in without asking, who is blocked, roles and
// the session's two switches, as indented JSON.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host/core_api.hpp"
#include "host/host_error.hpp"

namespace velmora {

struct SessionFile {
  std::optional<std::string> pointer_id;
  std::set<std::string> allow;
  std::set<std::string> banned;
  bool require_approval = true;
  bool require_google_online = true;
  Role default_role = Role::Editor;
  std::map<std::string, Role> roles;
  bool operator==(const SessionFile&) const = default;
};

/// The file's text: two-space indented JSON, keys in declaration order, no final line end.
std::string session_file_json(const SessionFile& settings);

/// The settings in `text`; none when it isn't a valid settings file (a required key missing,
/// a key given twice, a value of the wrong type, an unknown role name, trailing text).
std::optional<SessionFile> parse_session_file(std::string_view text);

/// The project's settings, or the defaults when the file is missing or unreadable.
SessionFile load_session_file(std::string_view project);

/// Writes the project's settings file in place.
Result<void, HostError> save_session_file(const SessionFile& settings, std::string_view project);

}  // namespace velmora
