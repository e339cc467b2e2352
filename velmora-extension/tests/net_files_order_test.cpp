// Two editors' everyday work on the real velmora-host, one change after the other: saving,
// deleting, renaming, moving and taking turns on one file bring no note and no backup, and
// nothing anyone deleted or renamed comes back; saves that reached the host before an editor was
// closed are no conflicts when it joins again. Only changes that did cross are told: an upload
// that reaches the host after another editor's change it never heard of is refused, and its
// maker keeps it in the backup folder, with a note.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/editors_on_host.hpp"
#include "support/stall_proxy.hpp"

namespace velmora::files_order_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::backup_tree;
using testing::events_of;
using testing::file_text;
using testing::NetClient;
using testing::notes_of;
using testing::write_text;

// Writes a file whose last write lies a minute back, so that it goes up at the next rescan
// rather than after the quiet period.
void save(const fs::path& file, const std::string& content) {
  write_text(file, content);
  fs::last_write_time(file, fs::file_time_type::clock::now() - 60s);
}

struct Everyday : testing::EditorsOnHost {
  // A project of some size: a move of 21 files isn't most of it (which would be held back).
  void SetUp() override {
    for (int i = 0; i < 40; ++i) {
      testing::write_text(game / fmt::format("levels/l{:02}.tres", i),
                          fmt::format("level {}\n", i));
    }
    EditorsOnHost::SetUp();
  }

  // Waits until `done` holds for the host's folder and both editors' folders equal it.
  bool settled(NetClient& ann, NetClient& bo, const std::function<bool()>& done) {
    return testing::wait_until(
        [&] {
          ann.pump();
          bo.pump();
          return done() && testing::project_tree(ann_dir) == testing::project_tree(game) &&
                 testing::project_tree(bo_dir) == testing::project_tree(game);
        },
        30s);
  }
};

TEST_F(Everyday, TwoEditorsWorkingOneAfterTheOtherGetNoNoteNoBackupAndNothingComesBack) {
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient bo(testing::test_settings(root.path() / "bo"));
  join(ann, ann_dir, host->port, "Ann");
  join(bo, bo_dir, host->port, "Bo");
  auto host_has = [&](const std::string& path) { return fs::exists(game / path); };

  // Ann saves f.txt; once it has reached Bo he deletes it.
  save(ann_dir / "f.txt", "Ann's f\n");
  EXPECT_TRUE(settled(ann, bo, [&] { return host_has("f.txt"); }));
  fs::remove(bo_dir / "f.txt");
  EXPECT_TRUE(settled(ann, bo, [&] { return !host_has("f.txt"); }));
  // The host's own user deletes a file Ann has just saved.
  save(ann_dir / "k.txt", "Ann's k\n");
  EXPECT_TRUE(settled(ann, bo, [&] { return host_has("k.txt"); }));
  fs::remove(game / "k.txt");
  EXPECT_TRUE(settled(ann, bo, [&] { return !host_has("k.txt"); }));
  // Ann saves g.txt and imports 20 files; Bo renames g.txt and moves the 20 into art/.
  save(ann_dir / "g.txt", "Ann's g\n");
  for (int i = 0; i < 20; ++i) {
    save(ann_dir / fmt::format("import/i{:02}.png", i), fmt::format("image {}\n", i));
  }
  EXPECT_TRUE(settled(ann, bo, [&] { return host_has("g.txt") && host_has("import/i19.png"); }));
  fs::rename(bo_dir / "g.txt", bo_dir / "h.txt");
  fs::create_directories(bo_dir / "art");
  fs::rename(bo_dir / "import", bo_dir / "art/import");
  EXPECT_TRUE(settled(ann, bo, [&] {
    return host_has("h.txt") && !host_has("g.txt") && host_has("art/import/i19.png") &&
           !host_has("import");
  }));
  // Ann and Bo take turns on one file, each once the other's change has arrived.
  for (int round = 1; round <= 5; ++round) {
    const std::string ann_text = fmt::format("shared, Ann's turn {}\n", round);
    save(ann_dir / "shared.cfg", ann_text);
    EXPECT_TRUE(settled(ann, bo, [&] { return file_text(game / "shared.cfg") == ann_text; }));
    const std::string bo_text = fmt::format("shared, Bo's turn {}\n", round);
    save(bo_dir / "shared.cfg", bo_text);
    EXPECT_TRUE(settled(ann, bo, [&] { return file_text(game / "shared.cfg") == bo_text; }));
  }
  // A save of each after all that reaches everyone: nothing deleted or renamed came back with
  // the changes before it.
  save(ann_dir / "last_ann.txt", "done\n");
  save(bo_dir / "last_bo.txt", "done\n");
  EXPECT_TRUE(
      settled(ann, bo, [&] { return host_has("last_ann.txt") && host_has("last_bo.txt"); }));
  for (const char* gone : {"f.txt", "k.txt", "g.txt", "import/i00.png"}) {
    EXPECT_FALSE(host_has(gone)) << gone;
  }
  EXPECT_EQ(notes_of(ann), std::vector<std::string>{});
  EXPECT_EQ(notes_of(bo), std::vector<std::string>{});
  EXPECT_TRUE(backup_tree(ann_dir).empty());
  EXPECT_TRUE(backup_tree(bo_dir).empty());
}

TEST_F(Everyday, SavesThatReachedTheHostBeforeTheEditorClosedAreNoConflictsAtTheNextJoin) {
  const fs::path ann_config = root.path() / "ann";
  NetClient bo(testing::test_settings(root.path() / "bo"));
  join(bo, bo_dir, host->port, "Bo");
  {
    NetClient ann(testing::test_settings(ann_config));
    join(ann, ann_dir, host->port, "Ann");
    save(ann_dir / "a.txt", "Ann's a\n");
    save(ann_dir / "b.txt", "Ann's b\n");
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(game / "b.txt"); }));
    // A later save of hers goes up only once her editor heard back where the host stood.
    save(ann_dir / "c.txt", "Ann's c\n");
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(game / "c.txt"); }));
  }  // Ann closes her editor.

  // Meanwhile Bo edits a.txt and deletes b.txt, each after Ann's save of it.
  ASSERT_TRUE(all_equal({&bo}, {bo_dir}));
  save(bo_dir / "a.txt", "Bo's a\n");
  fs::remove(bo_dir / "b.txt");
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return file_text(game / "a.txt") == "Bo's a\n" && !fs::exists(game / "b.txt");
  }));

  NetClient ann(testing::test_settings(ann_config));
  join(ann, ann_dir, host->port, "Ann");
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  EXPECT_EQ(file_text(ann_dir / "a.txt"), "Bo's a\n");
  EXPECT_FALSE(fs::exists(ann_dir / "b.txt"));
  EXPECT_EQ(notes_of(ann), std::vector<std::string>{});
  // The plan keeps what it removes; nothing that was replaced.
  EXPECT_FALSE(backup_tree(ann_dir).contains("a.txt"));
}

TEST_F(Everyday, AnUploadCrossingAnotherEditorsChangeIsKeptInItsBackupAndNeverSentAgain) {
  testing::StallProxy proxy(host->port);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient bo(testing::test_settings(root.path() / "bo"));
  join(ann, ann_dir, proxy.port(), "Ann");
  join(bo, bo_dir, host->port, "Bo");
  save_and_hear_back(ann, root.path() / "ann", ann_dir, "warm_up.txt");
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));

  // Ann saves a large file while her path is silent; her editor hands it all to the connection.
  proxy.stall();
  std::string anns(3 << 20, 'a');
  save(ann_dir / "big.bin", anns);
  ASSERT_TRUE(handed_out(ann, root.path() / "ann", ann_dir, "big.bin", anns));
  // Bo saves it too, without Ann's: his copy lands first.
  save(bo_dir / "big.bin", "Bo's\n");
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return file_text(game / "big.bin") == "Bo's\n";
  }));
  // Ann's path comes back: her upload arrives after Bo's change, which she never heard of.
  proxy.resume();
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  save(ann_dir / "last_ann.txt", "done\n");
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  EXPECT_TRUE(fs::exists(game / "last_ann.txt"));
  // Compared whole, not printed: the large content would fill the log.
  EXPECT_TRUE(file_text(game / "big.bin") == "Bo's\n");
  const auto anns_backups = backup_tree(ann_dir);
  EXPECT_EQ(anns_backups.size(), 1u);
  EXPECT_TRUE(anns_backups.contains("big.bin") && anns_backups.at("big.bin") == anns);
  EXPECT_EQ(notes_of(ann), std::vector<std::string>{
                               "big.bin was changed here and on the host at about the same time; "
                               "the host's copy is kept and yours is in the backup folder"});
  EXPECT_EQ(notes_of(bo), std::vector<std::string>{});
  EXPECT_TRUE(backup_tree(bo_dir).empty());
  // Bo's copy stayed on the host from the moment it landed: nothing replaced it since.
  for (const auto& [path, content] : backup_tree(game)) EXPECT_NE(content, "Bo's\n") << path;
}

}  // namespace
}  // namespace velmora::files_order_test
