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
#include "relay/policy.hpp"

namespace velmora {

/// The settings of one project as its file holds them: the room's rules (the lists, the roles,
/// the default role) and the host's own part (`HostSettings`).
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

/// The part of the settings file that is the host's own, not a copy of the room's rules: the
/// Drive address file, and the two switches as the host chose them (the room may hold them
/// off: `--open` turns asking off, and Google sign-in can't be required without Google).
struct HostSettings {
  std::optional<std::string> pointer_id;
  bool require_approval = true;
  bool require_google_online = true;
  bool operator==(const HostSettings&) const = default;
};

/// The rules of a settings file, as the room takes them over at start-up.
PolicySettings policy_settings(const SessionFile& settings);

/// The host's own part of a settings file.
HostSettings host_settings(const SessionFile& settings);

/// The settings file for the host's own part and the room's current rules.
SessionFile session_file(const HostSettings& host, const Policy& rules);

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
