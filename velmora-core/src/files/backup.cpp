/*
 * Backs up project files under the backup folder, in one folder per stamp. backup_file checks rel
 * and the stamp, opens the source through the platform's no-follow calls, mirrors its folders
 * below the stamp folder, creates the copy under the first free numbered name, copies the bytes
 * and removes the partial copy on failure. open_backup_place and move_into_backup split the rename
 * path: the first opens or creates the target folder and checks it lies on the project's volume,
 * the second renames into the first free name. backup_stamp formats UTC time as the stamp.
 */
#include "files/backup.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "files/file_hash.hpp"
#include "files/path_rules.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

// Numbered names tried before giving up with "file exists".
constexpr int max_backup_copies = 100000;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t days) {
  // Months are counted from March, with mp 0 as March, so January and February belong to the next
  // year, hence the `month <= 2` added to the year. Worked example for day 0: era 4, doe 135080,
  // yoe 369, doy 306, mp 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Subtracting before dividing makes the era round down for negative day counts.
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

bool is_plain_folder_name(std::string_view name) {
  // The name must be a single component with no slash and must not begin with a dot, so a stamp
  // can't climb out of the folder or hide itself.
  return is_valid_rel_path(name) && name.find('/') == std::string_view::npos && name.front() != '.';
}

std::string numbered_name(const std::string& name, int number) {
  auto dot = name.rfind('.');
  auto suffix = " (" + std::to_string(number) + ")";
  // The number goes before the last dot: "a.tar.gz" with 2 becomes "a.tar (2).gz". A name with no
  // dot, or with only a leading dot, gets it at the end: ".env" becomes ".env (2)".
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Creates a new file in `folder` that no earlier backup has; gives its descriptor and name.
Result<platform::UniqueFd, FileError> create_fresh(int folder, const std::string& name,
                                                   unsigned permissions, std::string& created) {
  for (int number = 1; number <= max_backup_copies; ++number) {
    created = number == 1 ? name : numbered_name(name, number);
    auto file = platform::create_file_at(folder, created, platform::CreateMode::fresh, permissions);
    // Only a taken name moves on to the next number; success or any other error returns at once.
    // Number 1 uses the plain name.
    if (file || file.error().os != std::errc::file_exists) return file;
  }
  return unexpected(os_file_error(EEXIST));
}

Result<void, FileError> copy_content(int from, int to) {
  std::vector<std::uint8_t> buffer(hash_buffer_bytes);
  while (true) {
    auto got = platform::read_some(from, buffer);
    if (!got) return unexpected(got.error());
    // A read of zero bytes marks the end of the source.
    if (*got == 0) return {};
    auto wrote = platform::write_all(to, std::span(buffer).first(*got));
    if (!wrote) return wrote;
  }
}

}  // namespace

std::string backup_stamp_at(std::int64_t unix_seconds) {
  // Negative times are clamped to the epoch. Example: 90061 seconds is day 1 with 3661 seconds
  // left, giving "1970-01-02_01-01-01".
  if (unix_seconds < 0) unix_seconds = 0;
  auto date = civil_from_days(unix_seconds / 86400);
  auto of_day = unix_seconds % 86400;
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u_%02d-%02d-%02d",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                static_cast<int>(of_day % 60));
  return text;
}

std::string backup_stamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return backup_stamp_at(std::chrono::floor<std::chrono::seconds>(now).count());
}

Result<std::filesystem::path, FileError> backup_file(const std::filesystem::path& root,
                                                     std::string_view stamp, std::string_view rel) {
  // Both refusals happen before any folder is opened or created.
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  if (!is_plain_folder_name(stamp)) return unexpected(os_file_error(EINVAL));
  auto source_folder = platform::open_parent_folders(root, rel, false);
  if (!source_folder) return unexpected(source_folder.error());
  const std::string& name = source_folder->name;
  auto source = platform::open_regular_at(source_folder->parent(), name);
  if (!source) return unexpected(source.error());

  // The same folders below the backup folder.
  auto parts = source_folder->chain.names;
  // The target chain is the backup folder, the stamp, then the source's own folder names, so the
  // copy mirrors rel.
  parts.insert(parts.begin(), {std::string(backup_folder_name), std::string(stamp)});
  auto target_folder = platform::open_folder_chain(root, parts, true);
  if (!target_folder) return unexpected(target_folder.error());
  std::string created;
  auto target = create_fresh(target_folder->parent(), name, source->status.permissions, created);
  if (!target) return unexpected(target.error());
  auto copied = copy_content(source->fd.get(), target->get());
  // The close counts toward success, and its error is handled like a copy error.
  if (copied) copied = platform::close_file(std::move(*target));
  if (!copied) {
    (void)platform::remove_file_at(target_folder->parent(), created);
    return unexpected(copied.error());
  }
  // This gives the stamp folder, not the copy's possibly numbered path.
  return root / backup_folder_name / std::filesystem::path(stamp);
}

Result<BackupPlace, FileError> open_backup_place(const std::filesystem::path& root,
                                                 std::string_view stamp, std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  if (!is_plain_folder_name(stamp)) return unexpected(os_file_error(EINVAL));
  auto file_folders = platform::split_rel_path(rel);
  // The last component of rel is the file's name; the rest are its folders.
  std::string name = std::move(file_folders.back());
  file_folders.pop_back();
  std::vector<std::string> parts{std::string(backup_folder_name), std::string(stamp)};
  parts.insert(parts.end(), file_folders.begin(), file_folders.end());
  auto folders = platform::open_folder_chain(root, parts, true);
  if (!folders) return unexpected(folders.error());
  // The root, first in the chain, is compared with the deepest backup folder because a rename
  // can't cross volumes. Both statuses are read before either is checked, and the root's error is
  // reported first.
  auto project = platform::file_status(folders->folders.front().get());
  auto backup = platform::file_status(folders->parent());
  if (!project) return unexpected(project.error());
  if (!backup) return unexpected(backup.error());
  if (project->volume != backup->volume) {
    return unexpected(file_refusal(FileErrorKind::other_volume));
  }
  return BackupPlace{std::move(*folders), std::move(name),
                     root / backup_folder_name / std::filesystem::path(stamp)};
}

Result<std::filesystem::path, FileError> move_into_backup(const BackupPlace& place,
                                                          const std::filesystem::path& from) {
  // A taken name fails with file_exists and moves on to the next number, so an earlier backup is
  // never replaced.
  for (int number = 1; number <= max_backup_copies; ++number) {
    const std::string name = number == 1 ? place.name : numbered_name(place.name, number);
    auto moved = platform::rename_to_own_name(from, place.folders.parent(), name);
    if (moved) return place.stamp_folder;
    if (moved.error().os != std::errc::file_exists) return unexpected(moved.error());
  }
  return unexpected(os_file_error(EEXIST));
}

}  // namespace velmora
