/*
 * Reads and writes a project's session settings as JSON. Reading is strict: parse_json_object
 * refuses a repeated known top-level key, trailing text or a non-object. settings_from_json then
 * checks each key's type, so parse_session_file gives either a complete SessionFile or none.
 * Writing emits every key in a fixed order with sorted lists. The conversions to and from
 * HostSettings and Policy split one file into the host's part and the room's part and join them
 * back; loading falls back to defaults on any failure.
 */
#include "host/session_file.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "host/host_files.hpp"
#include "platform/secure_file.hpp"

namespace velmora {
namespace {

using Json = nlohmann::json;                 // reading: member order doesn't matter
using OrderedJson = nlohmann::ordered_json;  // writing: members in declaration order

// A settings file is a few e-mail lists; anything this big is not one.
constexpr std::size_t max_settings_bytes = 16 * 1024 * 1024;

// Only these keys are checked for repeats; an unknown top-level key may appear any number of times
// and is otherwise ignored.
constexpr std::array<std::string_view, 7> known_keys{
    "pointer_id",   "allow", "banned", "require_approval", "require_google_online",
    "default_role", "roles"};

std::optional<std::set<std::string>> string_set(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& entry : value) {
    // One non-string entry refuses the whole list; a repeated account collapses into one set
    // entry.
    if (!entry.is_string()) return std::nullopt;
    out.insert(entry.get<std::string>());
  }
  return out;
}

std::optional<std::map<std::string, Role>> role_map(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, Role> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto role = role_from_json(it.value());
    // One unknown role refuses the whole map.
    if (!role) return std::nullopt;
    out[it.key()] = *role;
  }
  return out;
}

// Parses the text, refusing a top-level settings key that appears twice.
std::optional<Json> parse_json_object(std::string_view text) {
  std::set<std::string> seen;
  bool duplicate = false;
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means keys of the top-level object itself, so a repeated account inside roles isn't
    // counted here.
    if (event == Json::parse_event_t::key && depth == 1) {
      auto key = parsed.get<std::string>();
      bool known = std::find(known_keys.begin(), known_keys.end(), key) != known_keys.end();
      if (known && !seen.insert(key).second) duplicate = true;
    }
    // Returning true keeps every value, so the callback only watches.
    return true;
  };
  try {
    // Throws on malformed JSON or on text after the value; the catch turns either into none.
    auto json = Json::parse(text.begin(), text.end(), watch_keys);
    if (duplicate || !json.is_object()) return std::nullopt;
    return json;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Reads the settings from a parsed object; none for a missing required key or a wrong type.
std::optional<SessionFile> settings_from_json(const Json& json) {
  SessionFile out;
  // Checked first because the const operator[] used below expects the key to exist.
  if (!json.contains("allow") || !json.contains("banned") || !json.contains("require_approval") ||
      !json.contains("require_google_online")) {
    return std::nullopt;
  }
  // A missing or null pointer_id leaves it unset; any other non-string refuses the file.
  if (auto it = json.find("pointer_id"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.pointer_id = it->get<std::string>();
  }
  auto allow = string_set(json["allow"]);
  auto banned = string_set(json["banned"]);
  const auto& approval = json["require_approval"];
  const auto& google = json["require_google_online"];
  if (!allow || !banned || !approval.is_boolean() || !google.is_boolean()) return std::nullopt;
  out.allow = std::move(*allow);
  out.banned = std::move(*banned);
  out.require_approval = approval.get<bool>();
  out.require_google_online = google.get<bool>();
  // default_role and roles are optional: if missing, they keep Editor and an empty map; if present
  // but invalid, they refuse the file.
  if (auto it = json.find("default_role"); it != json.end()) {
    auto role = role_from_json(*it);
    if (!role) return std::nullopt;
    out.default_role = *role;
  }
  if (auto it = json.find("roles"); it != json.end()) {
    auto roles = role_map(*it);
    if (!roles) return std::nullopt;
    out.roles = std::move(*roles);
  }
  return out;
}

}  // namespace

std::string session_file_json(const SessionFile& settings) {
  OrderedJson json = OrderedJson::object();
  // An unset pointer_id is written as null, which the reader takes as unset.
  json["pointer_id"] = settings.pointer_id ? OrderedJson(*settings.pointer_id) : OrderedJson();
  json["allow"] = OrderedJson::array();
  // std::set iterates in sorted order, so the arrays come out sorted and equal settings give equal
  // text.
  for (const auto& account : settings.allow) json["allow"].push_back(account);
  json["banned"] = OrderedJson::array();
  for (const auto& account : settings.banned) json["banned"].push_back(account);
  json["require_approval"] = settings.require_approval;
  json["require_google_online"] = settings.require_google_online;
  json["default_role"] = role_debug_name(settings.default_role);
  json["roles"] = OrderedJson::object();
  for (const auto& [account, role] : settings.roles) {
    json["roles"][account] = role_debug_name(role);
  }
  // Two-space indent, non-ASCII written as is, and invalid UTF-8 replaced instead of throwing.
  return json.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<SessionFile> parse_session_file(std::string_view text) {
  auto json = parse_json_object(text);
  if (!json) return std::nullopt;
  return settings_from_json(*json);
}

PolicySettings policy_settings(const SessionFile& settings) {
  return PolicySettings{settings.allow,
                        settings.banned,
                        settings.require_approval,
                        settings.require_google_online,
                        settings.default_role,
                        settings.roles};
}

HostSettings host_settings(const SessionFile& settings) {
  return {settings.pointer_id, settings.require_approval, settings.require_google_online};
}

// pointer_id and both switches come from host, the lists and roles from rules, so
// session_file(host_settings(f), rules) gives back f when rules hold f's lists and roles.
SessionFile session_file(const HostSettings& host, const Policy& rules) {
  return SessionFile{host.pointer_id,
                     rules.allow,
                     rules.banned,
                     host.require_approval,
                     host.require_google_online,
                     rules.default_role,
                     rules.roles};
}

SessionFile load_session_file(std::string_view project) {
  auto path = session_file_path(project, "json");
  // No path, no readable file, text over 16 MiB or a file that fails parsing all give the
  // defaults; a later save then writes over that file.
  if (!path) return {};
  auto text = read_small_file(*path, max_settings_bytes);
  if (!text) return {};
  return parse_session_file(*text).value_or(SessionFile{});
}

Result<void, HostError> save_session_file(const SessionFile& settings, std::string_view project) {
  auto path = session_file_path(project, "json");
  if (!path) return unexpected(path.error());
  // write_owner_only_file gives an error code only on failure, which becomes a HostError naming
  // the path.
  if (auto ec = platform::write_owner_only_file(*path, session_file_json(settings))) {
    return unexpected(host_error("couldn't save " + path->string(), ec));
  }
  return {};
}

}  // namespace velmora
