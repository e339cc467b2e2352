#include "relay/uploads.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "crypto/secrets.hpp"
#include "files/backup.hpp"
#include "files/file_hash.hpp"
#include "files/file_moves.hpp"
#include "files/path_rules.hpp"
#include "files/project_file.hpp"
#include "files/scan.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

FileOutcome refused(std::string_view reason) {
  return {FileOutcome::Refused, {}, std::string(reason)};
}

FileOutcome changed(FileChange change) {
  return {FileOutcome::Changed, std::move(change), {}};
}

// Takes one upload out of the folder, closes its file and deletes its temporary file.
void drop_upload(ShareState& state, const std::pair<std::uint16_t, std::string>& key) {
  auto found = state.uploads.find(key);
  if (found == state.uploads.end()) return;
  discard_written_file(found->second.temp);
  state.uploads.erase(found);
}

// The uploads `peer` has open.
std::size_t uploads_of(const ShareState& state, std::uint16_t peer) {
  std::size_t count = 0;
  for (auto it = state.uploads.lower_bound({peer, std::string()});
       it != state.uploads.end() && it->first.first == peer; ++it) {
    ++count;
  }
  return count;
}

// Starts (or starts over) the upload of `key` with a fresh temporary file.
FileOutcome start_upload(SharedFolder& folder, const std::pair<std::uint16_t, std::string>& key,
                         const Hash32& hash, std::uint64_t total) {
  auto& state = folder.state;
  drop_upload(state, key);
  if (state.closed) return refused(host_stopping_reason);
  if (uploads_of(state, key.first) >= max_uploads_per_peer) return refused(too_many_uploads_reason);
  const std::uint64_t number = ++state.upload_counter;
  const std::string name = "up-" + std::to_string(key.first) + "-" + std::to_string(number);
  auto temp = create_written_file(folder.root, upload_folder_path, name);
  if (!temp) return refused(describe(temp.error()));
  state.uploads.emplace(key, Upload{std::move(*temp), hash, total, 0, {}});
  return {};
}

// The refusal of a change whose backup couldn't be made.
FileOutcome backup_refused(const FileError& error) {
  return refused(fmt::format("{}: {}", backup_failed_reason, describe(error)));
}

// A free name in the upload folder for the host's file while it is moved aside; the folder is
// made where missing. The run's session id keeps it apart from what an earlier run left.
Result<std::filesystem::path, FileError> aside_name(SharedFolder& folder) {
  auto made = create_project_folders(folder.root, upload_folder_path);
  if (!made) return unexpected(made.error());
  std::uint64_t number = 0;
  {
    std::lock_guard lock(folder.state_mutex);
    number = ++folder.state.upload_counter;
  }
  return *made / fmt::format("kept-{}-{}", to_hex(folder.session_id), number);
}

// A changed file that came out while it was replaced or deleted and couldn't be put back.
void log_stranded(const std::string& path, const std::filesystem::path& moved_to) {
  spdlog::warn("{} was saved on the host meanwhile and couldn't be put back; it is at {}", path,
               moved_to.string());
}

// An upload that found the host's file saved meanwhile: that file stays and the upload is
// refused. Its temporary file goes, unless the host's file couldn't be put back and is under
// the upload's own name.
FileOutcome refuse_unplaced(const std::string& path, Upload& upload, const Placement& placement) {
  if (placement.kind == Placement::stranded) {
    log_stranded(path, placement.moved_to);
    upload.temp.fd = platform::UniqueFd();
    if (placement.moved_to == upload.temp.path) return refused(changed_on_host_reason);
  }
  discard_written_file(upload.temp);
  return refused(changed_on_host_reason);
}

// This run's backup stamp, made at the first backup.
std::string backup_stamp_of(SharedFolder& folder) {
  std::lock_guard lock(folder.state_mutex);
  if (!folder.state.stamp) folder.state.stamp = backup_stamp();
  return *folder.state.stamp;
}

// Opens the folder that will take the host's copy of `path` once a change takes it out.
Result<BackupPlace, FileError> open_host_backup(SharedFolder& folder, const std::string& path) {
  auto place = open_backup_place(folder.root, backup_stamp_of(folder), path);
  if (!place) spdlog::warn("couldn't back up {}: {}", path, describe(place.error()));
  return place;
}

// The host's copy of `path`, taken out of the project to `from`, goes into the backup folder by
// rename: writes a program on the host still makes through a handle open on it land there too.
// Where it can't, it stays at `from`, never deleted, and the log says where.
void keep_in_backup(const BackupPlace& place, const std::string& path,
                    const std::filesystem::path& from) {
  if (auto moved = move_into_backup(place, from); !moved) {
    spdlog::warn("couldn't back up {}: {}; it is at {}", path, describe(moved.error()),
                 from.string());
  }
}

// Moves the finished upload to `at`, in place of the host's copy `seen` (none: nothing there),
// which goes into `backup`.
Result<Placement, FileError> put_in_place(const SharedFolder& folder, const std::string& path,
                                          Upload& upload, const platform::ParentFolders& at,
                                          const std::optional<platform::EntryStatus>& seen,
                                          const std::optional<BackupPlace>& backup) {
  const auto aside =
      upload.temp.path.parent_path() /
      fmt::format("kept-{}-{}", to_hex(folder.session_id), upload.temp.path.filename().string());
  auto moved = replace_if_unchanged(upload.temp.path, at, seen, aside);
  if (!moved) return moved;
  if (moved->kind != Placement::stranded && !moved->moved_to.empty()) {
    keep_in_backup(*backup, path, moved->moved_to);
  }
  return moved;
}

// Why `sender`'s change of `path` to `content` (none: a deletion) is refused, when it is made
// without having heard of the path's last landing. Call with the disk lock held.
std::optional<std::string_view> crosses_a_landing(SharedFolder& folder, const std::string& path,
                                                  const ChangeSender& sender,
                                                  const std::optional<Hash32>& content) {
  if (!sender.heard) return std::nullopt;
  switch (landed_since(folder, path, sender.session, *sender.heard, content)) {
    case SinceHeard::Unchanged:
      return std::nullopt;
    case SinceHeard::Landed:
      return changed_on_host_reason;
    case SinceHeard::TakenBefore:
      return taken_before_reason;
  }
  return changed_on_host_reason;
}

// Checks the finished upload by the SHA-256 of the pieces written, backs up what it replaces
// and moves it into place. The upload is out of the folder's bookkeeping by now: the backup and
// the move run under the disk lock only. The destination's folders are opened once, for the
// look at what is there, the move and the cache entry.
FileOutcome finish_upload(SharedFolder& folder, const std::string& path, Upload upload,
                          const ChangeSender& sender) {
  // The file's facts before the move; the move changes only its change time.
  auto written = platform::file_status(upload.temp.fd.get());
  if (upload.digest.finish() != upload.hash) {
    discard_written_file(upload.temp);
    return refused(damaged_reason);
  }
  std::lock_guard disk(folder.disk_mutex);
  if (auto crossed = crosses_a_landing(folder, path, sender, upload.hash)) {
    discard_written_file(upload.temp);
    return refused(*crossed);
  }
  // A link anywhere on the destination's way, or at the file itself, is refused before
  // anything is backed up or moved.
  auto at = open_move_destination(folder.root, path);
  auto there = at ? platform::entry_status_at(at->parent(), at->name)
                  : Result<platform::EntryStatus, FileError>(unexpected(at.error()));
  if (there && there->kind == platform::EntryKind::link) {
    there = unexpected(file_refusal(FileErrorKind::link_in_path));
  }
  if (there && there->kind != platform::EntryKind::regular) {
    there = unexpected(file_refusal(FileErrorKind::not_regular_file));
  }
  if (!at || (!there && there.error().os != std::errc::no_such_file_or_directory)) {
    discard_written_file(upload.temp);
    return refused(describe(there.error()));
  }
  // Only the file looked at is replaced: one saved on the host meanwhile stays.
  std::optional<platform::EntryStatus> seen;
  std::optional<BackupPlace> backup;
  if (there) {
    auto place = open_host_backup(folder, path);
    if (!place) {
      discard_written_file(upload.temp);
      return backup_refused(place.error());
    }
    backup = std::move(*place);
    seen = *there;
  }
  auto moved = put_in_place(folder, path, upload, *at, seen, backup);
  if (!moved) {
    discard_written_file(upload.temp);
    return refused(describe(moved.error()));
  }
  if (moved->kind != Placement::placed) return refuse_unplaced(path, upload, *moved);
  // The cache takes the facts of the file now in place, read through the still-open upload,
  // unless something wrote to it since the move: then the next scan hashes it.
  auto placed = platform::file_status(upload.temp.fd.get());
  upload.temp.fd = platform::UniqueFd();
  if (written && placed && placed->size == written->size && placed->modified == written->modified) {
    folder.cache[path] = cache_entry_of(*placed, upload.hash);
  } else {
    folder.cache.erase(path);
  }
  FileEntry entry{path, upload.total, upload.hash};
  update_shared_index(folder, path, entry);
  FileChange change{path, entry};
  land_changes(folder, sender.peer, sender.session, {change});
  return changed(std::move(change));
}

}  // namespace

FileOutcome receive_upload_chunk(SharedFolder& folder, std::uint16_t peer, const std::string& path,
                                 const Hash32& hash, std::uint64_t offset, std::uint64_t total,
                                 std::span<const std::uint8_t> data, ChangeSender sender) {
  sender.peer = peer;
  if (!is_shareable_path(path)) return refused(not_shared_reason);
  if (total > folder.settings.max_upload_bytes) return refused(too_big_reason);
  std::optional<Upload> done;
  {
    std::lock_guard lock(folder.state_mutex);
    auto& state = folder.state;
    const auto key = std::make_pair(peer, path);
    if (offset == 0) {
      auto started = start_upload(folder, key, hash, total);
      if (started.kind == FileOutcome::Refused) return started;
    }
    auto found = state.uploads.find(key);
    if (found == state.uploads.end()) return refused(out_of_order_reason);
    Upload& upload = found->second;
    const bool fits = upload.hash == hash && upload.total == total && offset == upload.received &&
                      data.size() <= total - offset;
    if (!fits) {
      drop_upload(state, key);
      return refused(out_of_order_reason);
    }
    auto wrote = append_written_file(upload.temp, data);
    if (!wrote) {
      drop_upload(state, key);
      return refused(describe(wrote.error()));
    }
    upload.digest.update(data);
    upload.received += data.size();
    if (upload.received < upload.total) return {};
    done.emplace(std::move(upload));
    state.uploads.erase(found);
  }
  return finish_upload(folder, path, std::move(*done), sender);
}

FileOutcome delete_shared_file(SharedFolder& folder, const std::string& path, ChangeSender sender) {
  if (!is_shareable_path(path)) return refused(not_shared_reason);
  std::lock_guard disk(folder.disk_mutex);
  // Links are never followed: one on the way, or the file itself, is refused untouched.
  auto target = resolve_shareable_path(folder.root, path);
  if (!target) return refused(describe(target.error()));
  std::error_code error;
  auto status = std::filesystem::symlink_status(*target, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    update_shared_index(folder, path, std::nullopt);
    return {};
  }
  // The deletion takes the file looked at only, into the backup folder.
  auto seen = platform::entry_status(*target);
  if (!seen) return refused(describe(seen.error()));
  if (seen->kind == platform::EntryKind::link) {
    return refused(describe(file_refusal(FileErrorKind::link_in_path)));
  }
  if (auto crossed = crosses_a_landing(folder, path, sender, std::nullopt)) {
    return refused(*crossed);
  }
  auto backup = open_host_backup(folder, path);
  if (!backup) return backup_refused(backup.error());
  auto aside = aside_name(folder);
  if (!aside) return refused(describe(aside.error()));
  auto deleted = delete_if_unchanged(folder.root, path, *seen, *aside);
  if (!deleted) return refused(describe(deleted.error()));
  if (deleted->kind == Removal::removed && !deleted->moved_to.empty()) {
    keep_in_backup(*backup, path, deleted->moved_to);
  }
  if (deleted->kind != Removal::removed) {
    if (deleted->kind == Removal::stranded) log_stranded(path, deleted->moved_to);
    return refused(changed_on_host_reason);
  }
  folder.cache.erase(path);
  update_shared_index(folder, path, std::nullopt);
  FileChange change{path, std::nullopt};
  land_changes(folder, sender.peer, sender.session, {change});
  return changed(std::move(change));
}

void discard_peer_uploads(SharedFolder& folder, std::uint16_t peer) {
  std::lock_guard lock(folder.state_mutex);
  auto& uploads = folder.state.uploads;
  for (auto it = uploads.lower_bound({peer, std::string()});
       it != uploads.end() && it->first.first == peer;) {
    discard_written_file(it->second.temp);
    it = uploads.erase(it);
  }
}

bool close_uploads(SharedFolder& folder, std::chrono::steady_clock::time_point deadline) {
  // Waited for against the system clock: a steady-clock wait locks through
  // pthread_mutex_clocklock, which ThreadSanitizer (as GCC 12 ships it) doesn't see, so it would
  // report the unlock below as one of an unlocked mutex. The wait is short.
  const auto wait =
      std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now());
  std::unique_lock lock(folder.state_mutex, wait);
  if (!lock) return false;
  folder.state.closed = true;
  for (auto& [key, upload] : folder.state.uploads) discard_written_file(upload.temp);
  folder.state.uploads.clear();
  return true;
}

bool is_upload_temp_name(std::string_view name) {
  // "up-", digits, "-", digits: the names `start_upload` gives, and nothing else.
  if (!name.starts_with("up-")) return false;
  name.remove_prefix(3);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

}  // namespace velmora
