/*
 * Keeps the recent-sessions list on disk as a JSON array of objects. Each public function takes
 * the one process-wide mutex and then calls read_list, write_list or both, so a read-modify-write
 * is one locked step. Reading is all-or-nothing: a missing, oversized, unparsable or non-array
 * file, or any single bad entry, yields an empty list, and the next remember or forget then writes
 * over the file.
 */
#include "net/recent_sessions.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/secure_file.hpp"

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// The size is checked before the file is opened, so a file over max_recent_file_bytes is never
// loaded into memory; a missing file fails file_size and reads as no text.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max_recent_file_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<Recent> read_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = entry.find("name");
  auto link = entry.find("link");
  auto last_used = entry.find("last_used");
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  if (link == entry.end() || !link->is_string()) return std::nullopt;
  if (last_used == entry.end() || !last_used->is_number_unsigned()) return std::nullopt;
  return Recent{name->get<std::string>(), link->get<std::string>(),
                last_used->get<std::uint64_t>()};
}

// The lock over the file: every handle of this process reads and writes the same file.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Recent> read_list(const NetSettings& settings) {
  auto path = recent_sessions_path(settings);
  if (!path) return {};
  auto text = read_small_file(*path);
  if (!text) return {};
  // Parses without exceptions: malformed text gives a discarded value instead of throwing.
  Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return {};
  std::vector<Recent> list;
  for (const auto& entry : json) {
    auto recent = read_entry(entry);
    if (!recent) return {};
    list.push_back(std::move(*recent));
  }
  return list;
}

void write_list(const NetSettings& settings, const std::vector<Recent>& list) {
  auto path = recent_sessions_path(settings);
  if (!path) return;
  Json json = Json::array();
  for (const auto& recent : list) {
    json.push_back(
        Json{{"name", recent.name}, {"link", recent.link}, {"last_used", recent.last_used}});
  }
  // Names and links are the user's; bytes that aren't UTF-8 are written replaced, not refused.
  const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace);
  (void)platform::write_owner_only_file(*path, std::string_view(text));
}

// A clock set before 1970 is clamped to 0 instead of wrapping the negative count to a huge
// unsigned value.
std::uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::optional<std::filesystem::path> recent_sessions_path(const NetSettings& settings) {
  auto dir = settings_config_dir(settings);
  if (!dir) return std::nullopt;
  return *dir / "recent_sessions.json";
}

std::vector<Recent> load_recent(const NetSettings& settings) {
  std::lock_guard lock(file_mutex());
  return read_list(settings);
}

void save_recent(const NetSettings& settings, const std::vector<Recent>& list) {
  std::lock_guard lock(file_mutex());
  write_list(settings, list);
}

void remember_recent(const NetSettings& settings, const std::string& name,
                     const std::string& link) {
  std::lock_guard lock(file_mutex());
  auto list = read_list(settings);
  // Removing the link before inserting keeps links unique. With eight entries, remembering a new
  // link makes nine, and the resize drops the last one, the oldest in file order; remembering a
  // link already listed keeps eight.
  std::erase_if(list, [&](const Recent& recent) { return recent.link == link; });
  list.insert(list.begin(), Recent{name, link, seconds_now()});
  if (list.size() > recent_limit) list.resize(recent_limit);
  write_list(settings, list);
}

void forget_recent_link(const NetSettings& settings, const std::string& link) {
  std::lock_guard lock(file_mutex());
  auto list = read_list(settings);
  std::erase_if(list, [&](const Recent& recent) { return recent.link == link; });
  write_list(settings, list);
}

}  // namespace velmora
