#include "relay/shared_folder.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/rfc4648.hpp"
#include "crypto/secrets.hpp"
#include "files/session_place.hpp"
#include "platform/no_follow.hpp"
#include "relay/blocking_pool.hpp"
#include "relay/uploads.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

// Writes the marker: exactly the session id in lower-case hexadecimal, no line end.
Result<void, FileError> write_session_marker(const std::filesystem::path& root,
                                             const Token16& session_id) {
  const auto marker = std::filesystem::path(std::string(session_marker_path));
  auto file = create_written_file(root, marker.parent_path().generic_string(),
                                  marker.filename().generic_string());
  if (!file) return unexpected(file.error());
  const std::string hex = hex_encode(session_id);
  return append_written_file(
      *file, std::span(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()));
}

// Writes where this run shares its folder from, for editors opened on the folder itself (a copy
// of it sits elsewhere). Without the system's run id or the folder's identity nothing is
// written: editors then go by the marker alone, as with older hosts.
Result<void, FileError> write_session_place(const std::filesystem::path& root,
                                            const Token16& session_id) {
  auto place = current_session_place(root, session_id);
  if (!place) return {};
  const auto file_path = std::filesystem::path(std::string(session_place_path));
  auto file = create_written_file(root, file_path.parent_path().generic_string(),
                                  file_path.filename().generic_string());
  if (!file) return unexpected(file.error());
  const std::string text = session_place_text(*place);
  return append_written_file(
      *file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_folder(const std::filesystem::path& root) {
  std::error_code error;
  return std::filesystem::is_directory(root, error);  // follows links: the host chose the root
}

}  // namespace

std::string describe(const ShareError& error) {
  if (error.folder_missing) return "project folder not found";
  return describe(error.cause);
}

Result<void, ShareError> share_project_folder(const std::shared_ptr<Relay>& relay,
                                              const std::filesystem::path& root,
                                              ShareSettings settings) {
  if (!is_folder(root)) return unexpected(ShareError{true, {}});
  auto folder = std::make_shared<SharedFolder>();
  folder->root = root;
  folder->relay = relay;
  folder->session_id = random_bytes_16();
  folder->settings = settings;
  auto marker = write_session_marker(root, folder->session_id);
  if (!marker) return unexpected(ShareError{false, marker.error()});
  auto place = write_session_place(root, folder->session_id);
  if (!place) return unexpected(ShareError{false, place.error()});
  // Uploads cut off by the end of an earlier run; the editors' downloads there aren't ours.
  remove_written_files(root, upload_folder_path, is_upload_temp_name);
  folder->index = std::make_shared<Manifest>(manifest_of(scan_project(folder->cache, root)));
  spdlog::info("sharing {} files from {}", folder->index->size(), root.string());
  relay->set_share(folder);
  net::co_spawn(relay->executor(), run_share_watcher(relay, folder), net::detached);
  return {};
}

std::shared_ptr<SharedFolder> current_share(Relay& relay) {
  return relay.share();
}

namespace {

// The index as it is now; it stays as it is while the caller holds it.
std::shared_ptr<const Manifest> index_snapshot(SharedFolder& folder) {
  std::lock_guard lock(folder.index_mutex);
  return folder.index;
}

}  // namespace

std::vector<FileEntry> shared_files_snapshot(SharedFolder& folder) {
  const auto index = index_snapshot(folder);
  std::vector<FileEntry> entries;
  entries.reserve(index->size());
  for (const auto& [path, entry] : *index) entries.push_back(entry);
  return entries;
}

std::optional<FileEntry> lookup_shared_file(SharedFolder& folder, const std::string& path) {
  std::lock_guard lock(folder.index_mutex);
  auto found = folder.index->find(path);
  if (found == folder.index->end()) return std::nullopt;
  return found->second;
}

std::size_t shared_file_count(SharedFolder& folder) {
  std::lock_guard lock(folder.index_mutex);
  return folder.index->size();
}

void update_shared_index(SharedFolder& folder, const std::string& path,
                         std::optional<FileEntry> entry) {
  std::lock_guard lock(folder.index_mutex);
  // Only `index_mutex` hands out references, so one held by nobody else can change in place.
  if (folder.index.use_count() > 1) folder.index = std::make_shared<Manifest>(*folder.index);
  if (entry) {
    (*folder.index)[path] = std::move(*entry);
  } else {
    folder.index->erase(path);
  }
}

std::vector<FileChange> rescan_share(SharedFolder& folder) {
  // Only the index's writers take the disk lock too, so the index stays as it is during the walk.
  std::lock_guard disk(folder.disk_mutex);
  auto now = std::make_shared<Manifest>(manifest_of(scan_project(folder.cache, folder.root)));
  const auto before = index_snapshot(folder);
  std::vector<FileChange> changes;
  for (const auto& [path, entry] : *now) {
    auto was = before->find(path);
    if (was == before->end() || was->second != entry) changes.push_back({path, entry});
  }
  for (const auto& [path, entry] : *before) {
    if (!now->contains(path)) changes.push_back({path, std::nullopt});
  }
  if (!changes.empty()) {
    {
      std::lock_guard lock(folder.index_mutex);
      folder.index = std::move(now);
    }
    land_changes(folder, 0, 0, changes);
  }
  return changes;
}

void announce_file_changes(Relay& relay, std::uint16_t from, std::vector<FileChange> changes) {
  Envelopes envelopes;
  envelopes.reserve(changes.size());
  for (auto& change : changes) {
    envelopes.push_back(
        ordered(server::FileChanged{std::move(change.path), from, std::move(change.entry)},
                Route::everyone_but(from)));
  }
  relay.route(std::move(envelopes));
}

net::awaitable<void> run_share_watcher(std::weak_ptr<Relay> relay,
                                       std::shared_ptr<SharedFolder> folder) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    // Ticks missed while a walk ran are caught up back to back, like a periodic timer's.
    timer.expires_at(next_tick);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    next_tick += folder->settings.watch_period;
    auto strong = relay.lock();
    if (!strong) co_return;
    // The walk announces what it finds as it lands it.
    auto rescan = [folder] {
      auto changes = rescan_share(*folder);
      sync_landed_changes(*folder);
      return changes;
    };
    (void)co_await run_blocking(std::move(rescan));
  }
}

namespace {

// Drops the older half of the log's paths once it holds too many.
void bound_landings(LandingLog& log) {
  if (log.paths.size() <= max_landing_paths) return;
  std::vector<std::uint64_t> ats;
  ats.reserve(log.paths.size());
  for (const auto& [path, landing] : log.paths) ats.push_back(landing.at);
  auto middle = ats.begin() + static_cast<std::ptrdiff_t>(ats.size() / 2);
  std::nth_element(ats.begin(), middle, ats.end());
  const std::uint64_t cut = *middle;
  std::erase_if(log.paths, [&](const auto& item) { return item.second.at <= cut; });
  log.forgotten = std::max(log.forgotten, cut);
}

}  // namespace

void land_changes(SharedFolder& folder, std::uint16_t from, std::uint64_t by,
                  const std::vector<FileChange>& changes) {
  if (changes.empty()) return;
  auto relay = folder.relay.lock();
  std::lock_guard lock(folder.order_mutex);
  LandingLog& log = folder.landings;
  for (const auto& change : changes) {
    LandingLog::Landing& landing = log.paths[change.path];
    landing.at = ++log.count;
    landing.by = by;
    if (!change.entry) continue;
    if (landing.contents.size() >= max_landed_contents)
      landing.contents.erase(landing.contents.begin());
    landing.contents.emplace_back(landing.at, change.entry->hash);
  }
  if (from != 0 || by != 0) log.unsynced = true;
  bound_landings(log);
  if (relay) announce_file_changes(*relay, from, changes);
}

void sync_landed_changes(SharedFolder& folder) {
  {
    std::lock_guard lock(folder.order_mutex);
    if (!std::exchange(folder.landings.unsynced, false)) return;
  }
  if (auto synced = platform::sync_volume(folder.root); !synced) {
    spdlog::warn("couldn't sync the shared folder to disk: {}", describe(synced.error()));
  }
}

std::uint64_t answer_order_mark(SharedFolder& folder, Relay& relay, std::uint16_t peer,
                                std::uint64_t t) {
  std::lock_guard lock(folder.order_mutex);
  const std::uint64_t count = folder.landings.count;
  Envelopes envelopes;
  envelopes.push_back(
      ordered(server::Pong{order_mark_bit | order_count_bit | count}, Route::to(peer)));
  relay.route(std::move(envelopes));
  // A resume mark names what the editor's next changes were made knowing; a count above the
  // relay's can't be one it heard back from this sharing.
  if ((t & order_count_bit) != 0) return std::min(t & order_count_mask, count);
  return count;
}

SinceHeard landed_since(SharedFolder& folder, const std::string& path, std::uint64_t by,
                        std::uint64_t heard, const std::optional<Hash32>& content) {
  std::lock_guard lock(folder.order_mutex);
  const LandingLog& log = folder.landings;
  auto found = log.paths.find(path);
  if (found == log.paths.end()) {
    return heard < log.forgotten ? SinceHeard::Landed : SinceHeard::Unchanged;
  }
  const LandingLog::Landing& landing = found->second;
  if (landing.at <= heard || landing.by == by) return SinceHeard::Unchanged;
  if (content) {
    for (const auto& [at, landed] : landing.contents) {
      if (at > heard && landed == *content) return SinceHeard::TakenBefore;
    }
  }
  return SinceHeard::Landed;
}

}  // namespace velmora
