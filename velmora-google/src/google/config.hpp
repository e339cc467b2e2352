#pragma once
// The Google configuration: the OAuth client of this installation and the addresses of Google's
// services, read from "google.json" in the per-user folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "google/json_reader.hpp"

namespace velmora::google {

/// Where Google's services are reached. Each may be moved in google.json (a local fake in tests);
/// an address is https, or http for a loopback host only.
struct GoogleEndpoints {
  std::string auth = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
  std::string revoke = "https://oauth2.googleapis.com/revoke";
  std::string certs = "https://www.googleapis.com/oauth2/v3/certs";
  std::string drive = "https://www.googleapis.com/drive/v3";
  std::string drive_upload = "https://www.googleapis.com/upload/drive/v3";

  bool operator==(const GoogleEndpoints&) const = default;
};

/// The OAuth client registration and the service addresses.
struct GoogleConfig {
  std::string client_id;      ///< audience of ID tokens; names the credential-store entry
  std::string client_secret;  ///< sent in the code exchange and the refresh
  std::string api_key;        ///< for unauthenticated Drive reads
  std::optional<std::string> join_page;  ///< base address of web invite links, when set
  GoogleEndpoints endpoints;

  bool operator==(const GoogleConfig&) const = default;
};

/// The ending of Google's client ids for installed applications.
inline constexpr std::string_view installed_client_id_suffix = ".apps.googleusercontent.com";

/// Reads the text of a configuration file strictly: a byte-order mark, bad JSON, a key given
/// twice, a value of the wrong type, a missing required field, and an endpoint that isn't https
/// (or http to a loopback host) are errors naming the place; unknown keys are ignored.
Result<GoogleConfig, JsonError> parse_google_config(std::string_view text);

/// The acceptance test: a client id with Google's installed-application ending that doesn't
/// begin "xxxx" (the template's placeholder), and a client secret and API key that aren't empty.
bool is_usable_google_config(const GoogleConfig& config);

/// The file named by VELMORA_GOOGLE_CONFIG when it is set (used unchanged), else "google.json" in
/// the per-user folder; none when that folder can't be found.
std::optional<std::filesystem::path> google_config_path();

/// The configuration of this process, read anew from google_config_path() at each call; none
/// when the file is missing, unreadable, larger than `max_google_config_bytes`, not UTF-8, or
/// fails the acceptance test. A file that the JSON reader refuses also gives none, after the
/// line "ignoring {path}: {reason}" on standard error. Never fails otherwise; no network work.
std::optional<GoogleConfig> load_google_config();

/// Largest configuration file read: a few hundred bytes are expected.
inline constexpr std::size_t max_google_config_bytes = 1 << 20;

}  // namespace velmora::google
