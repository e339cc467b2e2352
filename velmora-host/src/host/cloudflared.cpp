/*
 * Looks for an executable cloudflared in an ordered list of folders, or downloads one from the
 * latest release. The download reads the release record, takes the expected SHA-256 from the
 * release notes and the file's address from the assets list, fetches the program into memory and
 * compares digests. Only a matching body is written, under a random temporary name that is then
 * renamed into place. Every failure becomes a TunnelError whose causes carry OS messages where
 * there are any.
 */
#include "host/cloudflared.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/rfc4648.hpp"
#include "crypto/crypto.hpp"
#include "http/http_client.hpp"
#include "platform/config_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Both the file name looked for in every candidate folder and the final name of a saved download.
constexpr const char* program_name = "cloudflared";

// Trims ASCII white space only. release_checksum uses it on each notes line and on the sum, so
// "\r\n" line ends and padded sums still match.
std::string_view trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Any one of the owner, group or other execute bits counts, whether or not this user may run the
// file. A broken link or a path that can't be examined fails status() and gives false.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);  // follows links
  if (ec || !fs::is_regular_file(status)) return false;
  using fs::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

// An explicit bin_dir wins. Without one and without a config folder there is no place to save the
// download.
std::optional<fs::path> save_dir(const CloudflaredDownload& settings) {
  if (settings.bin_dir) return settings.bin_dir;
  if (auto config = platform::config_dir()) return *config / "bin";
  return std::nullopt;
}

// Puts the OS message as the only cause, so full_text gives e.g. "could not save /x/cloudflared:
// Permission denied".
TunnelError os_error(std::string message, const std::error_code& ec) {
  return TunnelError{std::move(message), {ec.message()}};
}

// Finds the download address of `asset` in the release record.
Result<std::string, TunnelError> asset_url(const nlohmann::json& release,
                                           const std::string& asset) {
  // One message serves three cases: no assets array, no entry with this name, and a matching entry
  // whose URL is missing or not a string.
  TunnelError missing{"release has no file for this platform", {}};
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return unexpected(missing);
  // Entries that are not objects are skipped, and the first entry whose name matches exactly
  // decides the result.
  for (const auto& entry : *assets) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get<std::string>() != asset) continue;
    auto url = entry.find("browser_download_url");
    if (url == entry.end() || !url->is_string()) return unexpected(missing);
    return url->get<std::string>();
  }
  return unexpected(missing);
}

// The settings' limits are copied into each request, and only the body cap varies: 4 MiB for the
// release record, `max_program_bytes` for the program.
HttpClientOptions client_options(const CloudflaredDownload& settings, std::size_t max_bytes) {
  HttpClientOptions options;
  options.user_agent = settings.user_agent;
  options.time_limit = settings.time_limit;
  options.stall_limit = settings.stall_limit;
  options.ca_file = settings.ca_file;
  options.max_body_bytes = max_bytes;
  return options;
}

// GETs `url` and requires a 2xx status.
boost::asio::awaitable<Result<HttpResponse, TunnelError>> fetch(HttpClientOptions options,
                                                                std::string url) {
  // Transport failures and non-2xx replies are both reduced to a TunnelError with no causes.
  auto response = co_await async_http_get(std::move(options), url);
  if (!response) co_return unexpected(TunnelError{describe(response.error()), {}});
  auto success = require_success(std::move(*response), url);
  if (!success) co_return unexpected(TunnelError{describe(success.error()), {}});
  co_return std::move(*success);
}

// Writes `body` under a temporary name in `dir`, makes it executable, and renames it to
// `dir`/cloudflared, so that a cut write never leaves a half program under the real name.
Result<fs::path, TunnelError> save_program(const fs::path& dir, const std::string& body) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(os_error("could not create " + dir.string(), ec));
  fs::path target = dir / program_name;
  // Eight random bytes become 16 hex characters in the temporary name, so two downloads into the
  // same folder don't write the same partial file.
  std::array<std::uint8_t, 8> tag;
  fill_random(tag);
  fs::path partial = dir / (std::string(program_name) + ".download-" + hex_encode(tag));
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing before the check makes a failed flush of buffered data show up in the stream state.
    out.close();
    if (!out) {
      fs::remove(partial, ec);
      return unexpected(TunnelError{"could not write " + partial.string(), {"write failed"}});
    }
  }
  using fs::perms;
  // Sets mode 0755. The rename is only tried when this succeeds, so a file without execute bits
  // never takes the real name.
  fs::permissions(partial,
                  perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                      perms::others_exec,
                  ec);
  // std::filesystem::rename replaces an existing cloudflared at the target.
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    // A separate error code keeps the permission or rename error as the reported cause, even if
    // removing the partial file also fails.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return unexpected(os_error("could not save " + target.string(), ec));
  }
  return target;
}

}  // namespace

// Joins causes in order with ": "; an error without causes is its message alone.
std::string full_text(const TunnelError& error) {
  std::string text = error.message;
  for (const auto& cause : error.causes) text += ": " + cause;
  return text;
}

// With PATH unset, `path_variable` stays empty and no PATH candidates are made.
CloudflaredPlaces default_cloudflared_places() {
  CloudflaredPlaces places;
  if (auto config = platform::config_dir()) places.user_bin_dir = *config / "bin";
  if (const char* path = std::getenv("PATH")) places.path_variable = path;
  places.install_dirs = {"/usr/local/bin", "/usr/bin"};
  return places;
}

// Order: the user folder, then PATH entries left to right, then the install folders. Duplicates
// are kept. Example: PATH "/a::b:/c" gives /a/cloudflared and /c/cloudflared; the empty entry and
// the relative "b" are skipped.
std::vector<fs::path> cloudflared_candidates(const CloudflaredPlaces& places) {
  std::vector<fs::path> candidates;
  if (places.user_bin_dir) candidates.push_back(*places.user_bin_dir / program_name);
  // PATH entries are separated by ':'; an empty entry would mean the current folder.
  std::string_view rest = places.path_variable;
  // The loop doesn't start for an empty PATH. Otherwise each pass takes the text up to the next
  // colon, or all the rest when there is none, and ends after the last entry.
  for (bool more = !rest.empty(); more;) {
    auto colon = rest.find(':');
    fs::path entry(std::string(rest.substr(0, colon)));
    if (entry.is_absolute()) candidates.push_back(entry / program_name);
    more = colon != std::string_view::npos;
    if (more) rest.remove_prefix(colon + 1);
  }
  for (const auto& dir : places.install_dirs) candidates.push_back(dir / program_name);
  return candidates;
}

std::optional<fs::path> find_cloudflared(const CloudflaredPlaces& places) {
  for (auto& candidate : cloudflared_candidates(places)) {
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The asset is chosen when compiling, from the target architecture. Only Linux builds are named,
// and other architectures get none.
std::optional<std::string> cloudflared_asset_name() {
#if defined(__x86_64__)
  return "cloudflared-linux-amd64";
#elif defined(__aarch64__)
  return "cloudflared-linux-arm64";
#elif defined(__arm__)
  return "cloudflared-linux-arm";
#elif defined(__i386__)
  return "cloudflared-linux-386";
#else
  return std::nullopt;
#endif
}

// Example: for asset "cloudflared-linux-amd64" the notes line "  cloudflared-linux-amd64:  AB12 "
// gives "ab12". The colon is part of the prefix, so a longer asset name that starts with this one
// does not match. A line with nothing after the colon gives an empty sum, which no digest equals.
std::optional<std::string> release_checksum(std::string_view notes, std::string_view asset) {
  std::string prefix = std::string(asset) + ":";
  while (!notes.empty()) {
    auto end = notes.find('\n');
    std::string_view line = trim(notes.substr(0, end));
    if (line.substr(0, prefix.size()) == prefix) {
      std::string sum(trim(line.substr(prefix.size())));
      std::transform(sum.begin(), sum.end(), sum.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return sum;
    }
    if (end == std::string_view::npos) break;
    notes.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The checksum is looked up before the program's address and before the program is fetched, so
// notes without a sum stop the download before the large request.
boost::asio::awaitable<Result<fs::path, TunnelError>> download_cloudflared(
    const CloudflaredDownload& settings) {
  if (settings.asset_name.empty()) {
    co_return unexpected(TunnelError{"release has no file for this platform", {}});
  }
  // Read the release record: notes with checksums, and the list of files.
  auto listing =
      co_await fetch(client_options(settings, std::size_t{4} << 20), settings.release_api_url);
  if (!listing) co_return unexpected(listing.error());
  // Parsing without exceptions; an invalid body comes back as a discarded value.
  auto release = nlohmann::json::parse(listing->body, nullptr, false);
  if (release.is_discarded()) {
    co_return unexpected(
        TunnelError{"release list from " + settings.release_api_url + " isn't JSON", {}});
  }
  std::string notes;
  // A record without a string "body" leaves the notes empty, which ends in the no-checksum error
  // below.
  if (release.is_object() && release.contains("body") && release["body"].is_string()) {
    notes = release["body"].get<std::string>();
  }
  auto expected = release_checksum(notes, settings.asset_name);
  if (!expected) {
    co_return unexpected(
        TunnelError{"release notes have no checksum for this file; not downloading", {}});
  }
  // A record that is valid JSON but not an object gets the same missing-file error that asset_url
  // gives.
  auto url = release.is_object() ? asset_url(release, settings.asset_name)
                                 : Result<std::string, TunnelError>(unexpected(
                                       TunnelError{"release has no file for this platform", {}}));
  if (!url) co_return unexpected(url.error());

  // Fetch the program and check it before anything touches the disk.
  auto program = co_await fetch(client_options(settings, settings.max_program_bytes), *url);
  if (!program) co_return unexpected(program.error());
  const auto& body = program->body;
  // The whole body is in memory and hashed in one pass; nothing has been written yet.
  auto digest = sha256({ByteSpan(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())});
  std::string actual = hex_encode(digest);
  if (actual != *expected) {
    co_return unexpected(TunnelError{
        "cloudflared checksum mismatch (expected " + *expected + ", got " + actual + "); not saved",
        {}});
  }
  // The save folder is resolved only after the checksum matches, so a missing config folder is
  // reported after a full download.
  auto dir = save_dir(settings);
  if (!dir) co_return unexpected(TunnelError{"no config folder", {}});
  co_return save_program(*dir, body);
}

}  // namespace velmora
