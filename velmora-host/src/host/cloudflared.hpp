#pragma once
// Finding the cloudflared program, or downloading a checked copy into the per-user folder.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmora {

/// An error of the tunnel's work: a message and the underlying causes, outermost first.
struct TunnelError {
  std::string message;
  std::vector<std::string> causes;
};

/// The message followed by ": " and each cause, e.g. "could not start cloudflared: Permission
/// denied".
std::string full_text(const TunnelError& error);

/// Where the program is looked for, in this order: the per-user "bin" folder, each PATH entry,
/// then the usual install folders.
struct CloudflaredPlaces {
  std::optional<std::filesystem::path> user_bin_dir;
  std::string path_variable;
  std::vector<std::filesystem::path> install_dirs;
};

/// The places of this user: `config_dir()`/"bin" (left out when there is no config folder), the
/// PATH variable, /usr/local/bin and /usr/bin.
CloudflaredPlaces default_cloudflared_places();

/// Every candidate path in search order. Empty and relative PATH entries are skipped: they would
/// make the current folder (the shared project, writable by peers) a source of programs.
std::vector<std::filesystem::path> cloudflared_candidates(const CloudflaredPlaces& places);

/// The first candidate that is an executable regular file (links followed); folders, missing
/// paths and paths that can't be examined are skipped.
std::optional<std::filesystem::path> find_cloudflared(const CloudflaredPlaces& places);

/// The release file for this machine, e.g. "cloudflared-linux-amd64"; none on other machines.
std::optional<std::string> cloudflared_asset_name();

/// How the program is downloaded when it is missing.
struct CloudflaredDownload {
  /// The latest-release resource of the cloudflared project on the release service's REST API.
  std::string release_api_url =
      "https://api.github.com/repos/cloudflare/cloudflared/releases/latest";
  /// The release file to fetch; empty on a machine without a build.
  std::string asset_name = cloudflared_asset_name().value_or("");
  std::string user_agent = "Velmora-Host";
  /// Limit for each whole request; a 40 MB file takes minutes only on a very slow line.
  std::chrono::milliseconds time_limit = std::chrono::minutes(15);
  /// A transfer that moves nothing for this long has stalled.
  std::chrono::seconds stall_limit = std::chrono::seconds(60);
  /// The program is about 40 MB; refuse anything far larger instead of filling memory.
  std::size_t max_program_bytes = std::size_t{256} << 20;
  /// Certificates to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  /// Where the program is saved; none means `config_dir()`/"bin".
  std::optional<std::filesystem::path> bin_dir;
};

/// The checksum for `asset` in release notes: the first trimmed line that starts with the asset
/// name and ":", the rest trimmed and lower-cased; none without such a line.
std::optional<std::string> release_checksum(std::string_view notes, std::string_view asset);

/// Downloads the program named in the latest release, checks it against the SHA-256 the release
/// notes give, and only then moves it into place as "cloudflared" (executable) and gives its
/// path. A failed or mismatching download leaves nothing behind.
boost::asio::awaitable<Result<std::filesystem::path, TunnelError>> download_cloudflared(
    const CloudflaredDownload& settings);

}  // namespace velmora
