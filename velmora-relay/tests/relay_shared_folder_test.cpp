// The shared folder's bookkeeping without a network: the marker, rescans, and the upload and
// deletion steps called directly.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "base/rfc4648.hpp"
#include "crypto/host_key.hpp"
#include "files/session_place.hpp"
#include "relay/uploads.hpp"
#include "support/share_harness.hpp"
#include "support/syscall_steps.hpp"

namespace velmora::testing {
namespace {

// An IdleRelay's folder watcher is started but never ticks: rescans run only when called.

FileOutcome put(SharedFolder& folder, std::uint16_t peer, const std::string& path,
                std::string_view content, std::uint64_t offset, std::string_view piece) {
  return receive_upload_chunk(folder, peer, path, hash_of(content), offset, content.size(),
                              bytes_of(piece));
}

TEST(SharedFolder, SharingNeedsAnExistingFolder) {
  IdleRelay idle;
  ProjectDir dir;
  dir.write("file.txt", "x");
  for (auto root : {dir.path() / "missing", dir.path() / "file.txt"}) {
    SCOPED_TRACE(root.string());
    auto shared = share_project_folder(idle.relay, root);
    ASSERT_FALSE(shared);
    EXPECT_EQ(describe(shared.error()), "project folder not found");
    EXPECT_FALSE(current_share(*idle.relay));
  }
}

TEST(SharedFolder, EachSharingWritesAFreshMarkerAndIndexesShareableFiles) {
  IdleRelay idle;
  ProjectDir dir;
  dir.write("a.gd", "a");
  dir.write("sub/b.png", "bb");
  dir.write(".git/config", "no");
  dir.write("x.tmp", "no");
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto first = current_share(*idle.relay);
  EXPECT_EQ(dir.read(".godot/velmora_session"), hex_encode(first->session_id));
  EXPECT_EQ(dir.read(".godot/velmora_session").size(), 32u);
  EXPECT_EQ(shared_file_count(*first), 2u);
  auto files = shared_files_snapshot(*first);
  EXPECT_EQ(files[0], (FileEntry{"a.gd", 1, hash_of("a")}));
  EXPECT_EQ(files[1], (FileEntry{"sub/b.png", 2, hash_of("bb")}));

  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto second = current_share(*idle.relay);
  EXPECT_NE(second, first);
  EXPECT_NE(second->session_id, first->session_id);
  EXPECT_EQ(dir.read(".godot/velmora_session"), hex_encode(second->session_id));
}

TEST(SharedFolder, TheMarkerIsJoinedByThePlaceOfThisRunsFolder) {
  IdleRelay idle;
  ProjectDir dir;
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto folder = current_share(*idle.relay);
  const auto place = parse_session_place(dir.read(".godot/velmora_session_folder"));
  ASSERT_TRUE(place);
  EXPECT_EQ(place->session, folder->session_id);
  EXPECT_EQ(place->boot, platform::boot_id());
  EXPECT_EQ(place->folder, platform::folder_identity(dir.path()).value());
  EXPECT_EQ(dir.read(".godot/velmora_session_folder"), session_place_text(*place));
  // The place is never shared.
  EXPECT_FALSE(lookup_shared_file(*folder, ".godot/velmora_session_folder"));
}

TEST(SharedFolder, RescanReportsChangesBeforeRemovalsAndIgnoresTouches) {
  IdleRelay idle;
  ProjectDir dir;
  dir.write("a.txt", "gone soon");
  dir.write("z.txt", "old");
  dir.write("same.txt", "same");
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto folder = current_share(*idle.relay);
  EXPECT_TRUE(rescan_share(*folder).empty());
  std::filesystem::remove(dir.path() / "a.txt");
  dir.write("z.txt", "new!");
  dir.write("same.txt", "same");
  auto changes = rescan_share(*folder);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (FileChange{"z.txt", FileEntry{"z.txt", 4, hash_of("new!")}}));
  EXPECT_EQ(changes[1], (FileChange{"a.txt", std::nullopt}));
  EXPECT_TRUE(rescan_share(*folder).empty());
}

TEST(SharedFolder, EditorsChangesGoToDiskOnceAWatchPeriodNotOnceAFile) {
  // The editors take an announced change as agreed: a host that loses power afterwards must not
  // bring back what the change replaced. One sync of the volume covers every change of a watch
  // period, as a sync per file would make a bulk upload many times slower.
  if (!can_stop_syscalls()) GTEST_SKIP() << "this system can't stop system calls";
  IdleRelay idle;
  ProjectDir dir;
  dir.write("sub/a.txt", "old");
  dir.write("sub/b.txt", "doomed");
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto& folder = *current_share(*idle.relay);
  const ChangeSender ann{3, 1, std::nullopt};
  EXPECT_EQ(
      receive_upload_chunk(folder, 3, "sub/a.txt", hash_of("new"), 0, 3, bytes_of("new"), ann).kind,
      FileOutcome::Changed);
  EXPECT_EQ(delete_shared_file(folder, "sub/b.txt", ann).kind, FileOutcome::Changed);
  const auto root = std::filesystem::canonical(dir.path()).string();
  auto syncs = [&] {
    const auto steps = run_with_steps([&] { sync_landed_changes(folder); });
    return std::count_if(steps.begin(), steps.end(), [&](const SyscallStep& step) {
      return step.call == "syncfs" && step.file == root;
    });
  };
  EXPECT_EQ(syncs(), 1);
  EXPECT_EQ(syncs(), 0) << "nothing landed since";
  // What programs on the host write is theirs to sync.
  dir.write("c.txt", "c");
  EXPECT_EQ(rescan_share(folder).size(), 1u);
  EXPECT_EQ(syncs(), 0);
}

TEST(SharedFolder, UploadsAreNumberedPerRunAndKeptApartPerPeer) {
  IdleRelay idle;
  ProjectDir dir;
  dir.write("same.txt", "v0");
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto& folder = *current_share(*idle.relay);

  // Two peers upload one path at once: separate temporary files, the last to finish wins.
  EXPECT_EQ(put(folder, 3, "same.txt", "from three", 0, "from ").kind, FileOutcome::Nothing);
  EXPECT_EQ(put(folder, 4, "same.txt", "from four", 0, "from ").kind, FileOutcome::Nothing);
  auto temps = dir.temp_files();
  std::sort(temps.begin(), temps.end());
  EXPECT_EQ(temps, (std::vector<std::string>{"up-3-1", "up-4-2"}));
  EXPECT_EQ(put(folder, 4, "same.txt", "from four", 5, "four").kind, FileOutcome::Changed);
  auto last = put(folder, 3, "same.txt", "from three", 5, "three");
  EXPECT_EQ(last.kind, FileOutcome::Changed);
  EXPECT_EQ(last.change.entry, (FileEntry{"same.txt", 10, hash_of("from three")}));
  EXPECT_EQ(dir.read("same.txt"), "from three");
  // Both replacements kept what they replaced.
  auto backups = dir.backups_of("same.txt");
  std::sort(backups.begin(), backups.end());
  EXPECT_EQ(backups, (std::vector<std::string>{"from four", "v0"}));

  // Ending one peer's uploads leaves the other's going.
  put(folder, 3, "a.txt", "abc", 0, "a");
  put(folder, 4, "b.txt", "abc", 0, "a");
  discard_peer_uploads(folder, 3);
  EXPECT_EQ(dir.temp_files(), std::vector<std::string>{"up-4-4"});
  EXPECT_EQ(put(folder, 3, "a.txt", "abc", 1, "bc").reason, "upload out of order");
  EXPECT_EQ(put(folder, 4, "b.txt", "abc", 1, "bc").kind, FileOutcome::Changed);
  EXPECT_TRUE(dir.temp_files().empty());
}

TEST(SharedFolder, TheEndOfARunDeletesEveryUploadAndStartsNoMore) {
  IdleRelay idle;
  ProjectDir dir;
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto& folder = *current_share(*idle.relay);
  put(folder, 3, "a.txt", "abc", 0, "a");
  put(folder, 4, "b.txt", "abc", 0, "a");
  ASSERT_EQ(dir.temp_files().size(), 2u);
  ASSERT_TRUE(close_uploads(folder, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(dir.temp_files().empty());
  // Pieces still on their way find nothing to continue, and nothing new starts.
  EXPECT_EQ(put(folder, 3, "a.txt", "abc", 1, "bc").reason, "upload out of order");
  EXPECT_EQ(put(folder, 3, "c.txt", "abc", 0, "a").reason, "the host is stopping");
  EXPECT_TRUE(dir.temp_files().empty());
}

TEST(SharedFolder, SharingDeletesOnlyTheUploadsAnEarlierRunLeft) {
  IdleRelay idle;
  ProjectDir dir;
  dir.write("outside.txt", "kept");
  const std::vector<std::pair<std::string, bool>> names = {
      {"up-3-1", true},       {"up-65535-18446744073709551615", true},
      {"up-3-", false},       {"up--1", false},
      {"up-3-1.part", false}, {"up-x-1", false},
      {"dl-1234-5", false},   {"notes.txt", false},
  };
  for (const auto& [name, leftover] : names) {
    dir.write(std::string(upload_folder_path) + "/" + name, "x");
    EXPECT_EQ(is_upload_temp_name(name), leftover) << name;
  }
  // A link with an upload's name is no upload of ours: neither it nor what it names goes.
  std::filesystem::create_symlink(dir.path() / "outside.txt",
                                  dir.path() / std::string(upload_folder_path) / "up-9-9");
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto left = dir.temp_files();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dl-1234-5", "notes.txt", "up--1", "up-3-",
                                            "up-3-1.part", "up-9-9", "up-x-1"}));
  EXPECT_EQ(dir.read("outside.txt"), "kept");
}

TEST(SharedFolder, APeerHasAtMostEightUploadsOpen) {
  IdleRelay idle;
  ProjectDir dir;
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto& folder = *current_share(*idle.relay);
  auto path = [](std::size_t i) { return "f" + std::to_string(i) + ".txt"; };
  for (std::size_t i = 0; i < max_uploads_per_peer; ++i) {
    EXPECT_EQ(put(folder, 3, path(i), "abc", 0, "a").kind, FileOutcome::Nothing);
  }
  // One more is refused and leaves nothing behind; the open ones go on.
  auto refused = put(folder, 3, "one-more.txt", "abc", 0, "a");
  EXPECT_EQ(refused.kind, FileOutcome::Refused);
  EXPECT_EQ(refused.reason, "too many uploads at once; wait for one to finish");
  EXPECT_EQ(dir.temp_files().size(), max_uploads_per_peer);
  // Starting an open upload over is no new upload.
  EXPECT_EQ(put(folder, 3, path(0), "abc", 0, "a").kind, FileOutcome::Nothing);
  // Another peer has uploads of its own.
  EXPECT_EQ(put(folder, 4, "other.txt", "abc", 0, "a").kind, FileOutcome::Nothing);
  // Once one ends, the next may start.
  EXPECT_EQ(put(folder, 3, path(1), "abc", 1, "bc").kind, FileOutcome::Changed);
  EXPECT_EQ(put(folder, 3, "one-more.txt", "abc", 0, "abc").kind, FileOutcome::Changed);
  EXPECT_EQ(dir.read("one-more.txt"), "abc");
}

TEST(SharedFolder, EmptyUploadFinishesAtOnceAndDeletionOfAFolderOnlyLeavesTheIndex) {
  IdleRelay idle;
  ProjectDir dir;
  dir.write("folder/inner.txt", "x");
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto& folder = *current_share(*idle.relay);

  auto empty = put(folder, 1, "empty.txt", "", 0, "");
  EXPECT_EQ(empty.kind, FileOutcome::Changed);
  EXPECT_EQ(empty.change.entry, (FileEntry{"empty.txt", 0, hash_of("")}));
  EXPECT_TRUE(dir.exists("empty.txt"));

  EXPECT_EQ(delete_shared_file(folder, "folder").kind, FileOutcome::Nothing);
  EXPECT_TRUE(dir.exists("folder/inner.txt"));
  EXPECT_EQ(delete_shared_file(folder, "never.txt").kind, FileOutcome::Nothing);
  auto deleted = delete_shared_file(folder, "empty.txt");
  EXPECT_EQ(deleted.kind, FileOutcome::Changed);
  EXPECT_EQ(deleted.change, (FileChange{"empty.txt", std::nullopt}));
  EXPECT_FALSE(lookup_shared_file(folder, "empty.txt"));
}

// Listings and lookups (every download starts with one) don't wait for the locks that walks,
// finishing uploads and deletions hold while they read, hash, back up or move files.
TEST(SharedFolder, ListingsAndLookupsDontWaitForFileWork) {
  IdleRelay idle;
  ProjectDir dir;
  dir.write("a.txt", "a");
  ASSERT_TRUE(share_project_folder(idle.relay, dir.path()));
  auto folder = current_share(*idle.relay);
  auto check_while_held = [&](const char* name, auto& held) {
    SCOPED_TRACE(name);
    std::lock_guard hold(held);
    auto read = std::async(std::launch::async, [&] {
      return lookup_shared_file(*folder, "a.txt").has_value() &&
             shared_files_snapshot(*folder).size() == 1 && shared_file_count(*folder) == 1;
    });
    // Only a generous bound on a wait that fails when the lookup is blocked.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(read.get());
  };
  check_while_held("uploads' bookkeeping", folder->state_mutex);
  check_while_held("walks and changes on disk", folder->disk_mutex);
}

}  // namespace
}  // namespace velmora::testing
