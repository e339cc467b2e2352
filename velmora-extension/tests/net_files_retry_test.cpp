// An editor whose project folder is on a nearly full disk, against the real velmora-host: the
// host's changes that couldn't be saved come once there is room, and a change made meanwhile to
// a copy the host has moved on from is kept in the backup folder, never pushed over the host's.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/editors_on_host.hpp"
#include "support/full_disk.hpp"
#include "support/net_harness.hpp"
#include "support/project_tree.hpp"

namespace velmora::files_retry_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_text;
using testing::HostRun;
using testing::NetClient;
using testing::notes_of;
using testing::write_text;

bool synced(const NetClient& client) {
  return std::any_of(client.events.begin(), client.events.end(), [](const NetEvent& event) {
    const auto* files = std::get_if<net_event::Files>(&event);
    return files && std::holds_alternative<sync_event::Synced>(files->event);
  });
}

TEST(NearlyFullDisk, ChangesThatCouldntBeSavedComeOnceThereIsRoomAndAnEditMeanwhileIsBackedUp) {
  testing::TempDir root;
  const fs::path game = root.path() / "Game";
  const fs::path ann_dir = root.path() / "ann_project", bo_dir = root.path() / "bo_project";
  write_text(game / "project.godot", "[application]\nconfig/name=\"Game\"\n");
  write_text(game / "notes.txt", std::string(300000, 'n'));
  fs::create_directories(bo_dir);
  testing::FullDisk disk;
  if (!disk.mount(ann_dir, 4096)) GTEST_SKIP() << "this process can't mount a file system";
  HostRun host(root.path(), game);
  auto settings = testing::test_settings(root.path() / "ann");
  settings.download_retry_delays = RetryDelays{100ms, 400ms};
  NetClient ann(settings);
  NetClient bo(testing::test_settings(root.path() / "bo"));
  set_project_root(*ann.handle, ann_dir.string());
  set_project_root(*bo.handle, bo_dir.string());
  ASSERT_EQ(join_local(*ann.handle, host.port, host.link(), "Ann", false), std::nullopt);
  ASSERT_EQ(join_local(*bo.handle, host.port, host.link(), "Bo", false), std::nullopt);
  auto all_equal = [&] {
    ann.pump();
    bo.pump();
    const auto tree = testing::project_tree(game);
    return synced(ann) && synced(bo) && testing::project_tree(ann_dir) == tree &&
           testing::project_tree(bo_dir) == tree;
  };
  ASSERT_TRUE(testing::wait_until(all_equal, 20s));

  // Ann's disk fills up; Bo saves a new big.bin and a longer notes.txt.
  ASSERT_TRUE(disk.fill(100 << 10));
  const std::string big(1 << 20, 'b'), notes_v2(700000, 'v');
  write_text(bo_dir / "big.bin", big);
  write_text(bo_dir / "notes.txt", notes_v2);
  auto told = [&](std::size_t count, const std::string& note, std::size_t from) {
    return testing::wait_until([&] {
      ann.pump();
      const auto notes = notes_of(ann, from);
      return static_cast<std::size_t>(std::count(notes.begin(), notes.end(), note)) >= count;
    });
  };
  ASSERT_TRUE(told(1, "couldn't save big.bin: No space left on device", 0));
  ASSERT_TRUE(told(1, "couldn't save notes.txt: No space left on device", 0));
  EXPECT_TRUE(file_text(ann_dir / "notes.txt") == std::string(300000, 'n'));

  // Before the host's notes.txt has come, Ann edits the copy she has. It doesn't go up: the
  // host's copy is asked for at once, and as it still can't be saved, she is told again.
  const std::size_t before_edit = ann.events.size();
  const std::string edit = "Ann's edit of the old notes\n";
  // A try that fails fills the disk for a moment: the edit is written again until it holds.
  for (int attempt = 0; attempt < 100 && file_text(ann_dir / "notes.txt") != edit; ++attempt) {
    write_text(ann_dir / "notes.txt", edit);
  }
  ASSERT_EQ(file_text(ann_dir / "notes.txt"), edit);
  ASSERT_TRUE(told(1, "couldn't save notes.txt: No space left on device", before_edit));
  EXPECT_TRUE(file_text(game / "notes.txt") == notes_v2) << "Ann's edit replaced the host's";

  // Room is made: both come, and Ann's edit is in her backup folder, with a note.
  disk.make_room();
  ASSERT_TRUE(testing::wait_until(all_equal, 20s));
  EXPECT_TRUE(file_text(game / "notes.txt") == notes_v2) << "Ann's edit replaced the host's";
  EXPECT_TRUE(file_text(ann_dir / "big.bin") == big);
  EXPECT_EQ(testing::backup_tree(ann_dir),
            (std::map<std::string, std::string>{{"notes.txt", edit}}));
  ASSERT_TRUE(told(1,
                   "notes.txt was changed here and on the host; the host's copy is kept and "
                   "yours is in the backup folder",
                   before_edit));
  auto notes = notes_of(ann);
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "couldn't save big.bin: No space left on device",
                       "couldn't save notes.txt: No space left on device",
                       "couldn't save notes.txt: No space left on device",
                       "notes.txt was changed here and on the host; the host's copy is kept and "
                       "yours is in the backup folder",
                   }));
  EXPECT_TRUE(notes_of(bo).empty());
  EXPECT_TRUE(testing::backup_tree(bo_dir).empty());
}

}  // namespace
}  // namespace velmora::files_retry_test
