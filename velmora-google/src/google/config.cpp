/*
 * Turns the per-user google.json into a GoogleConfig. load_google_config finds the file through
 * google_config_path, reads it under the size limit with read_small_file and requires UTF-8. It
 * then parses the text with parse_google_config and applies is_usable_google_config. Parsing reads
 * the three required strings and join_page, then the optional endpoints record, where each address
 * must pass endpoint_problem before it replaces its default. Every failure collapses to no
 * configuration, and only a parse error is reported, on standard error.
 */
#include "google/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"
#include "platform/config_dir.hpp"

namespace velmora::google {
namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // 127.0.0.0/8 written as a dotted address.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Why `address` can't be an endpoint, or empty when it can.
std::string endpoint_problem(std::string_view address) {
  bool secure = address.starts_with("https://");
  if (!secure && !address.starts_with("http://")) return "is not an http or https address";
  std::string_view rest = address.substr(secure ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "must not carry a user name";
  std::string_view host = authority;
  // A port is cut at the last colon unless a ']' follows it: "localhost:8080" gives "localhost",
  // "[::1]:9000" gives "[::1]", and a bare "[::1]" keeps its inner colons because its ']' comes
  // after them.
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return "has no host";
  if (!secure && !is_loopback_host(host)) return "may use http only for a loopback host";
  return {};
}

Result<void, JsonError> read_endpoint(const JsonRecord& record, std::string_view field,
                                      std::string& target) {
  // An absent field leaves `target` at its default; a field of the wrong type is the reader's own
  // error.
  auto value = record.optional_string(field);
  if (!value) return unexpected(std::move(value.error()));
  if (!*value) return {};
  std::string problem = endpoint_problem(**value);
  if (!problem.empty()) {
    // The error points at the field's value when it can be found, else at the record's end.
    auto where = record.find(field);
    return unexpected(JsonError{"endpoint `" + std::string(field) + "` " + problem,
                                where && *where ? (*where)->where : record.end()});
  }
  target = std::move(**value);
  return {};
}

Result<void, JsonError> read_endpoints(const JsonRecord& record, GoogleEndpoints& endpoints) {
  auto nested = record.optional_record("endpoints", "struct GoogleEndpoints");
  if (!nested) return unexpected(std::move(nested.error()));
  if (!*nested) return {};
  const std::pair<const char*, std::string*> fields[] = {
      {"auth", &endpoints.auth},     {"token", &endpoints.token},
      {"revoke", &endpoints.revoke}, {"certs", &endpoints.certs},
      {"drive", &endpoints.drive},   {"drive_upload", &endpoints.drive_upload}};
  // Stops at the first bad address; fields read before it are already written into `endpoints`,
  // which the caller drops along with the error.
  for (auto [field, target] : fields) {
    if (auto read = read_endpoint(**nested, field, *target); !read) return read;
  }
  return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory is refused before opening; an error in the check itself counts as not a directory.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // read() fails on the last, partial chunk, so gcount() still picks up its bytes; the loop ends
  // once a read yields nothing.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Gives up as soon as the text passes the limit, so at most one buffer beyond it is held.
    if (text.size() > max_google_config_bytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

Result<GoogleConfig, JsonError> parse_google_config(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return unexpected(std::move(document.error()));
  auto record = JsonRecord::open(*document, "struct GoogleConfig");
  if (!record) return unexpected(std::move(record.error()));
  GoogleConfig config;
  // Fields are checked in this order, so the first missing or mistyped one among them is the error
  // reported.
  auto client_id = record->required_string("client_id");
  if (!client_id) return unexpected(std::move(client_id.error()));
  auto client_secret = record->required_string("client_secret");
  if (!client_secret) return unexpected(std::move(client_secret.error()));
  auto api_key = record->required_string("api_key");
  if (!api_key) return unexpected(std::move(api_key.error()));
  auto join_page = record->optional_string("join_page");
  if (!join_page) return unexpected(std::move(join_page.error()));
  if (auto endpoints = read_endpoints(*record, config.endpoints); !endpoints) {
    return unexpected(std::move(endpoints.error()));
  }
  config.client_id = std::move(*client_id);
  config.client_secret = std::move(*client_secret);
  config.api_key = std::move(*api_key);
  config.join_page = std::move(*join_page);
  return config;
}

bool is_usable_google_config(const GoogleConfig& config) {
  return config.client_id.ends_with(installed_client_id_suffix) &&
         !config.client_id.starts_with("xxxx") && !config.client_secret.empty() &&
         !config.api_key.empty();
}

std::optional<std::filesystem::path> google_config_path() {
  if (const char* named = std::getenv("VELMORA_GOOGLE_CONFIG")) return std::filesystem::path(named);
  auto dir = platform::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "google.json";
}

std::optional<GoogleConfig> load_google_config() {
  auto path = google_config_path();
  if (!path) return std::nullopt;
  auto text = read_small_file(*path);
  // Bytes that aren't UTF-8 give none without any message, unlike a JSON error below.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto config = parse_google_config(*text);
  if (!config) {
    // Straight to standard error: this is the one complaint, and no logger may be set up yet.
    std::fprintf(stderr, "ignoring %s: %s\n", path->string().c_str(),
                 describe(config.error()).c_str());
    return std::nullopt;
  }
  // A parsed file that fails the acceptance test, such as the template with its placeholder client
  // id, is also dropped silently.
  if (!is_usable_google_config(*config)) return std::nullopt;
  return std::move(*config);
}

}  // namespace velmora::google
