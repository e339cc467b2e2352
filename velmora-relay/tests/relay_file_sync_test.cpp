// Project folders kept equal to the host's through the real relay: clients drive FileSync over
// the real client connection, as the editor's file thread does.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>

#include "file_sync_client.hpp"
#include "support/project_tree.hpp"
#include "support/share_harness.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto sync_limit = 20s;

std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return text;
}

// Sets a file's last write `age` into the past, so that it counts as quiet.
void age_file(const fs::path& file, std::chrono::seconds age = 60s) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

class FileSyncSession : public ::testing::Test {
 protected:
  explicit FileSyncSession(std::function<void(Room&)> configure = RelayHarness::open_room)
      : share(std::move(configure)) {}

  /// A client joined as `name` whose project folder is `dir`.
  std::unique_ptr<FileSyncClient> join(const std::string& name, ProjectDir& dir) {
    auto client = std::make_unique<FileSyncClient>(share.relay.must_join(name), dir.path());
    EXPECT_TRUE(client->start());
    return client;
  }

  /// Runs the client until its first synchronisation waits for confirmation or has ended.
  static bool first_sync(FileSyncClient& client) {
    return client.run_until(
        [&] {
          return client.sync.state == FileSyncState::InStep ||
                 client.sync.state == FileSyncState::WaitingForConfirm;
        },
        sync_limit);
  }

  /// Passes until the client's folder has the host's files.
  static bool follows(FileSyncClient& client, const ProjectDir& host, const ProjectDir& dir) {
    return client.run_until([&] { return project_tree(dir.path()) == project_tree(host.path()); },
                            sync_limit);
  }

  ShareHarness share;
  ProjectDir ann_dir, bob_dir;
  std::unique_ptr<FileSyncClient> ann, bob;
};

TEST_F(FileSyncSession, FirstSyncCopiesManySmallFilesAndALargeOne) {
  for (int i = 0; i < 150; ++i) {
    share.project.write(fmt::format("level{}/item_{:03}.tres", i % 5, i), pattern(50 + i * 29, i));
  }
  share.project.write("big.bin", pattern(2 * 1048576 + 4321, 7));
  share.project.write("empty.txt", "");
  share.project.write("addons/velmora/plugin.gd", "the host's plugin");
  share.start();
  ann_dir.write("addons/velmora/plugin.gd", "my plugin");

  ann = join("Ann", ann_dir);
  ASSERT_TRUE(first_sync(*ann));
  EXPECT_EQ(ann->sync.state, FileSyncState::InStep);
  auto host = project_tree(share.project.path());
  host["addons/velmora/plugin.gd"] = "my plugin";  // the plugin's own folder is never shared
  EXPECT_EQ(project_tree(ann_dir.path()), host);
  const auto synced = ann->events_of<sync_event::Synced>();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0], (sync_event::Synced{152, 0, std::nullopt}));
  const auto progress = ann->events_of<sync_event::Progress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().done, 152u);
  EXPECT_EQ(progress.back().total, 152u);
  EXPECT_TRUE(fs::is_empty(ann_dir.path() / ".godot" / "velmora_tmp"));

  // A second client copies the same folder; the first one hears nothing new.
  bob = join("Bob", bob_dir);
  ASSERT_TRUE(first_sync(*bob));
  host.erase("addons/velmora/plugin.gd");
  EXPECT_EQ(project_tree(bob_dir.path()), host);
  ASSERT_TRUE(ann->settle());
  EXPECT_TRUE(ann->events_of<sync_event::Note>().empty());
}

TEST_F(FileSyncSession, ConfirmationIsAskedOnlyWhenMuchWouldChange) {
  for (int i = 0; i < 21; ++i) share.project.write(fmt::format("f{:02}.txt", i), "host");
  share.start();
  struct Case {
    const char* name;
    int differing;
    bool asks;
  };
  // With one local file the host lacks, 22 local files: 10 replaced + 1 removed is half of them.
  const Case cases[] = {{"10 of 21 differ", 10, false}, {"11 of 21 differ", 11, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectDir dir;
    for (int i = 0; i < 21; ++i) {
      dir.write(fmt::format("f{:02}.txt", i), i < c.differing ? "mine" : "host");
    }
    dir.write("only_mine.txt", "extra");  // not on the host: removed
    auto client = join(c.name, dir);
    ASSERT_TRUE(first_sync(*client));
    if (c.asks) {
      EXPECT_EQ(client->events_of<sync_event::Confirm>(),
                (std::vector<sync_event::Confirm>{{11, 1, 22}}));
      ASSERT_TRUE(client->settle());
      EXPECT_EQ(client->sync.state, FileSyncState::WaitingForConfirm);
      EXPECT_EQ(dir.read("f00.txt"), "mine");
      ASSERT_TRUE(client->confirm());
    }
    ASSERT_TRUE(follows(*client, share.project, dir));
    EXPECT_TRUE(
        client->run_until([&] { return client->sync.state == FileSyncState::InStep; }, sync_limit));
    // Every replaced or removed file was backed up, all under one stamp.
    ASSERT_TRUE(client->sync.backup_dir);
    const auto backups = project_tree(*client->sync.backup_dir);
    EXPECT_EQ(backups.size(), static_cast<std::size_t>(c.differing) + 1);
    EXPECT_EQ(backups.at("f00.txt"), "mine");
    EXPECT_EQ(backups.at("only_mine.txt"), "extra");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".velmora_backup"),
                            fs::directory_iterator()),
              1);
  }
}

TEST_F(FileSyncSession, LocalEditsGoUpAfterTheQuietPeriodAndReachTheOthers) {
  share.project.write("a.txt", "first");
  share.project.write("dir/b.txt", "b");
  share.start();
  ann = join("Ann", ann_dir);
  bob = join("Bob", bob_dir);
  ASSERT_TRUE(first_sync(*ann));
  ASSERT_TRUE(first_sync(*bob));
  // Far longer than writing and scanning the files takes on any machine, however loaded.
  ann->sync.quiet = 30s;

  ann_dir.write("a.txt", "edited by Ann");
  ann_dir.write("dir/new.bin", pattern(1048576 + 10, 3));
  ASSERT_TRUE(ann->rescan());  // too fresh: nothing goes up yet
  ASSERT_TRUE(ann->settle());
  EXPECT_EQ(share.project.read("a.txt"), "first");
  // The quiet period has passed for both.
  age_file(ann_dir.path() / "a.txt");
  age_file(ann_dir.path() / "dir/new.bin");
  ASSERT_TRUE(ann->rescan());
  const std::string big = pattern(1048576 + 10, 3);
  ASSERT_TRUE(share.relay.eventually([&] {
    return share.project.read("a.txt") == "edited by Ann" &&
           share.project.read("dir/new.bin") == big;
  }));
  ASSERT_TRUE(follows(*bob, share.project, bob_dir));
  EXPECT_TRUE(bob_dir.read("dir/new.bin") == big);
  // Told sent once the host is heard to have taken them.
  ASSERT_TRUE(ann->settle());
  EXPECT_EQ(ann->events_of<sync_event::Sent>(),
            (std::vector<sync_event::Sent>{{"a.txt"}, {"dir/new.bin"}}));
  // Bob's copy of a.txt was the agreed one: replaced without a backup.
  EXPECT_FALSE(bob->sync.backup_dir);
  const auto changed = bob->events_of<sync_event::Changed>();
  ASSERT_FALSE(changed.empty());
  // The host kept what Ann's upload replaced.
  EXPECT_EQ(share.project.backups_of("a.txt"), std::vector<std::string>{"first"});
  // Ann's own rescan sends nothing more.
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(ann->settle());
  EXPECT_EQ(ann->events_of<sync_event::Sent>().size(), 2u);
}

TEST_F(FileSyncSession, ManyEditsOfOneRescanLandIntactAndInOrder) {
  // More pieces and bytes than go out at once, with large files between small ones and a
  // deletion after them: every piece reaches the host in order and every file arrives whole.
  share.project.write("old/gone.txt", "to delete");
  share.project.write("big/replaced.bin", pattern(100, 1));
  share.start();
  ann = join("Ann", ann_dir);
  ASSERT_TRUE(first_sync(*ann));
  ann->sync.quiet = 0ms;
  for (int i = 0; i < 300; ++i) {
    ann_dir.write(fmt::format("small/f{:03}.txt", i), pattern(1 + i * 37, i));
  }
  ann_dir.write("big/replaced.bin", pattern(3 * 1048576 + 5, 2));
  ann_dir.write("big/new.bin", pattern(2 * 1048576, 3));
  ann_dir.write("small/zero.txt", "");
  fs::remove_all(ann_dir.path() / "old");
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(share.relay.eventually(
      [&] { return project_tree(share.project.path()) == project_tree(ann_dir.path()); }));
  ASSERT_TRUE(ann->settle());
  EXPECT_TRUE(ann->events_of<sync_event::Note>().empty());
  EXPECT_EQ(ann->events_of<sync_event::Sent>().size(), 303u);
  EXPECT_EQ(share.project.backups_of("big/replaced.bin"),
            std::vector<std::string>{pattern(100, 1)});
}

TEST_F(FileSyncSession, ChangesOnTheHostsDiskAreDownloaded) {
  share.project.write("a.txt", "first");
  share.project.write("gone/b.txt", "b");
  share.start();
  ann = join("Ann", ann_dir);
  ASSERT_TRUE(first_sync(*ann));

  share.project.write("a.txt", "changed on the host");
  share.project.write("new/c.txt", "new on the host");
  fs::remove_all(share.project.path() / "gone");
  ASSERT_TRUE(follows(*ann, share.project, ann_dir));
  EXPECT_FALSE(fs::exists(ann_dir.path() / "gone"));
  EXPECT_FALSE(ann->sync.backup_dir);  // nothing local was lost
  // Ann's rescan doesn't send the host's changes back.
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(ann->settle());
  EXPECT_TRUE(ann->events_of<sync_event::Sent>().empty());
}

TEST_F(FileSyncSession, ManyFilesVanishingAtOnceStayOnTheHost) {
  for (int i = 0; i < 21; ++i) share.project.write(fmt::format("f{:02}.txt", i), "content");
  share.start();
  ann = join("Ann", ann_dir);
  bob = join("Bob", bob_dir);
  ASSERT_TRUE(first_sync(*ann));
  ASSERT_TRUE(first_sync(*bob));

  for (int i = 0; i < 11; ++i) fs::remove(ann_dir.path() / fmt::format("f{:02}.txt", i));
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(ann->settle());
  EXPECT_EQ(ann->events_of<sync_event::Note>(),
            std::vector<sync_event::Note>{
                {"11 files seem to have disappeared; not deleting them for everyone"}});
  EXPECT_EQ(project_tree(share.project.path()).size(), 21u);

  // With one of them back, ten are few enough: they go for everyone.
  ann_dir.write("f00.txt", "content");
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(share.relay.eventually(
      [&] { return project_tree(share.project.path()) == project_tree(ann_dir.path()); }));
  ASSERT_TRUE(follows(*bob, share.project, bob_dir));
  EXPECT_EQ(project_tree(bob_dir.path()).size(), 11u);
  EXPECT_EQ(share.project.backups_of("f01.txt"), std::vector<std::string>{"content"});
}

class ViewerFileSync : public FileSyncSession {
 protected:
  ViewerFileSync()
      : FileSyncSession([](Room& room) {
          room.policy.ask = false;
          room.policy.default_role = Role::Viewer;
        }) {}
};

TEST_F(ViewerFileSync, AViewerFollowsTheHostButNeverSends) {
  share.project.write("a.txt", "host");
  share.project.write("b.txt", "host");
  share.start();
  ann = join("Ann", ann_dir);
  ASSERT_TRUE(ann->sync.viewer);
  ASSERT_TRUE(first_sync(*ann));
  ann_dir.write("a.txt", "the viewer's edit");
  age_file(ann_dir.path() / "a.txt");
  fs::remove(ann_dir.path() / "b.txt");
  ann_dir.write("c.txt", "new");
  age_file(ann_dir.path() / "c.txt");
  ASSERT_TRUE(ann->rescan());
  ASSERT_TRUE(ann->settle());
  EXPECT_EQ(share.project.read("a.txt"), "host");
  EXPECT_TRUE(share.project.exists("b.txt"));
  EXPECT_FALSE(share.project.exists("c.txt"));
  EXPECT_TRUE(ann->events_of<sync_event::Sent>().empty());
  EXPECT_TRUE(ann->events_of<sync_event::Note>().empty());  // nothing was even refused
  // The host's changes still arrive.
  share.project.write("d.txt", "from the host");
  ASSERT_TRUE(ann->run_until([&] { return ann_dir.exists("d.txt"); }, sync_limit));
}

}  // namespace
}  // namespace velmora::testing
