// Changes that file synchronisation once missed or refused, through the real relay: a file
// replaced by a folder of its name or the other way round, on an editor or on the host; a
// rewrite that keeps a file's size and time; and an editor whose backups can't be made.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "file_sync_client.hpp"
#include "support/change_time.hpp"
#include "support/project_tree.hpp"
#include "support/share_harness.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto shape_sync_limit = 20s;

// Two editors in step with a host sharing `files` (name -> content).
struct ShapeSession {
  void share_and_join(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) share.project.write(path, content);
    share.start();
    ann = join("Ann", ann_dir);
    bob = join("Bob", bob_dir);
    ASSERT_TRUE(in_step(*ann));
    ASSERT_TRUE(in_step(*bob));
  }

  std::unique_ptr<FileSyncClient> join(const std::string& name, ProjectDir& dir) {
    auto client = std::make_unique<FileSyncClient>(share.relay.must_join(name), dir.path());
    EXPECT_TRUE(client->start());
    return client;
  }

  static bool in_step(FileSyncClient& client) {
    return client.run_until([&] { return client.sync.state == FileSyncState::InStep; },
                            shape_sync_limit);
  }

  /// Passes until the editor's folder holds the host's files.
  static bool follows(FileSyncClient& client, const ProjectDir& host, const ProjectDir& dir) {
    return client.run_until([&] { return project_tree(dir.path()) == project_tree(host.path()); },
                            shape_sync_limit);
  }

  /// Ann rescans until the host's folder holds hers.
  bool host_follows_ann() {
    return ann->run_until(
        [&] { return project_tree(share.project.path()) == project_tree(ann_dir.path()); },
        shape_sync_limit, 100ms);
  }

  ShareHarness share;
  ProjectDir ann_dir, bob_dir;
  std::unique_ptr<FileSyncClient> ann, bob;
};

// Each case in a session of its own: a change soon after an editor's own of the same path counts
// as crossing it.
class FileSyncShapes : public ::testing::Test, public ShapeSession {};

TEST_F(FileSyncShapes, AFileReplacedByAFolderOfItsNameOrTheOtherWayRoundReachesEveryone) {
  struct Case {
    const char* name;
    bool on_the_host;
    std::function<void(const ProjectDir&)> change;
  };
  const Case cases[] = {
      {"an editor replaces a file by a folder", false,
       [](const ProjectDir& dir) {
         fs::remove(dir.path() / "thing.txt");
         dir.write("thing.txt/inner.txt", "inside");
       }},
      {"an editor replaces a folder by a file", false,
       [](const ProjectDir& dir) {
         fs::remove_all(dir.path() / "folder");
         dir.write("folder", "now a file");
       }},
      {"the host replaces a file by a folder", true,
       [](const ProjectDir& dir) {
         fs::remove(dir.path() / "thing.txt");
         dir.write("thing.txt/inner.txt", "inside");
       }},
      {"the host replaces a folder by a file", true,
       [](const ProjectDir& dir) {
         fs::remove_all(dir.path() / "folder");
         dir.write("folder", "now a file");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeSession s;
    s.share_and_join({{"thing.txt", "a file"}, {"folder/a.txt", "a"}, {"folder/sub/b.txt", "b"}});
    s.ann->sync.quiet = 0ms;
    if (c.on_the_host) {
      c.change(s.share.project);
    } else {
      c.change(s.ann_dir);
      ASSERT_TRUE(s.host_follows_ann());
    }
    ASSERT_TRUE(s.follows(*s.ann, s.share.project, s.ann_dir));
    ASSERT_TRUE(s.follows(*s.bob, s.share.project, s.bob_dir));
    ASSERT_TRUE(s.ann->settle());
    EXPECT_TRUE(s.ann->events_of<sync_event::Note>().empty());
  }
}

TEST_F(FileSyncShapes, ARewriteThatKeepsSizeAndTimeReachesEveryone) {
  // Each file's time lies in the past, and each side has seen the files with that time: the
  // host's watcher from the start, Ann's rescan after her copy was aged.
  const auto past = fs::file_time_type::clock::now() - 60s;
  share.project.write("host.txt", "before");
  fs::last_write_time(share.project.path() / "host.txt", past);
  share_and_join({{"ann.txt", "before"}});
  ann->sync.quiet = 0ms;
  fs::last_write_time(ann_dir.path() / "ann.txt", past);
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(ann->settle());
  ASSERT_TRUE(ann->events_of<sync_event::Sent>().empty());

  // Same size, time put back (as `cp -p` or `touch -r` leave it): on Ann's side, and on the
  // host's, which the host's watcher has to notice.
  wait_for_later_change_time(ann_dir.path() / "ann.txt");
  ann_dir.write("ann.txt", "BEFORE");
  fs::last_write_time(ann_dir.path() / "ann.txt", past);
  wait_for_later_change_time(share.project.path() / "host.txt");
  share.project.write("host.txt", "AFTER!");
  fs::last_write_time(share.project.path() / "host.txt", past);

  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(share.relay.eventually([&] { return share.project.read("ann.txt") == "BEFORE"; }));
  ASSERT_TRUE(follows(*ann, share.project, ann_dir));
  ASSERT_TRUE(follows(*bob, share.project, bob_dir));
  EXPECT_EQ(bob_dir.read("ann.txt"), "BEFORE");
  EXPECT_EQ(ann_dir.read("host.txt"), "AFTER!");
}

TEST_F(FileSyncShapes, AnEditorWhoseBackupsCantBeMadeKeepsItsCopiesWithNotes) {
  share_and_join({{"changed.txt", "agreed"}, {"deleted.txt", "agreed"}, {"keep.txt", "keep"}});
  // Ann edits two files, too recently for them to go up; her backup folder can't be made.
  ann->sync.quiet = 600s;
  ann_dir.write("changed.txt", "Ann's edit");
  ann_dir.write("deleted.txt", "Ann's other edit");
  ann_dir.write(".velmora_backup", "a file where the folder goes");
  ASSERT_TRUE(ann->rescan());

  share.project.write("changed.txt", "the host's change");
  fs::remove(share.project.path() / "deleted.txt");
  ASSERT_TRUE(follows(*bob, share.project, bob_dir));
  ASSERT_TRUE(ann->run_until([&] { return ann->events_of<sync_event::Note>().size() >= 2; },
                             shape_sync_limit));
  ASSERT_TRUE(ann->settle());
  EXPECT_EQ(ann_dir.read("changed.txt"), "Ann's edit");
  EXPECT_EQ(ann_dir.read("deleted.txt"), "Ann's other edit");
  std::vector<std::string> notes;
  for (const auto& note : ann->events_of<sync_event::Note>()) notes.push_back(note.message);
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes,
            (std::vector<std::string>{
                "couldn't back up changed.txt: Not a directory; your copy was left as it is",
                "couldn't back up deleted.txt: Not a directory; your copy was left as it is"}));
  // Held back: neither goes up over the host's while it stays as it is.
  ann->sync.quiet = 0ms;
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(ann->settle());
  EXPECT_EQ(share.project.read("changed.txt"), "the host's change");
  EXPECT_FALSE(share.project.exists("deleted.txt"));
  EXPECT_TRUE(ann->events_of<sync_event::Sent>().empty());
}

}  // namespace
}  // namespace velmora::testing
