// Editors that come back to the real velmora-host after their path went silent or after the
// editor was closed: a save whose arrival wasn't seen is never dropped or pushed over someone
// else's in silence, and work done while closed, or sent into a dead path before the editor was
// closed, goes up as after a reconnection.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "net/file_memory.hpp"
#include "support/editors_on_host.hpp"
#include "support/stall_proxy.hpp"
#include "support/syscall_steps.hpp"

namespace velmora::files_resume_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::events_of;
using testing::file_text;
using testing::HostRun;
using testing::NetClient;
using testing::noted;
using testing::write_text;

// The host's folder and two editors' folders; Ann joins through a proxy whose path can go silent.
struct Returning : testing::EditorsOnHost {
  // Ann's editor hears back that the host took a file of hers, so that her next save goes out at
  // once (her editor asks the host where its handling stands before her first change goes).
  void open_the_way(NetClient& ann) {
    save_and_hear_back(ann, root.path() / "ann", ann_dir, "warm_up.txt");
  }

  // Ann saves `level.txt` while her path is silent; her editor hands the whole upload to the
  // connection and reports it sent.
  void save_into_silence(NetClient& ann, testing::StallProxy& proxy, const std::string& text) {
    open_the_way(ann);
    proxy.stall();
    write_text(ann_dir / "level.txt", text);
    ASSERT_TRUE(handed_out(ann, root.path() / "ann", ann_dir, "level.txt", text));
  }

  // Whether the relay took Ann's editor back into its place since the event `from`.
  static bool resumed_since(const NetClient& ann, std::size_t from) {
    for (std::size_t i = from; i < ann.events.size(); ++i) {
      const auto* welcome = std::get_if<net_event::Welcome>(&ann.events[i]);
      if (welcome) return welcome->resumed;
    }
    return false;
  }

  // The silent path breaks; Ann's editor comes back through the proxy.
  void come_back(NetClient& ann, testing::StallProxy& proxy) {
    const std::size_t from = ann.events.size();
    proxy.cut();
    proxy.resume();
    ASSERT_TRUE(ann.wait_status(SessionState::Reconnecting, std::nullopt, from));
    ASSERT_TRUE(ann.wait_status(SessionState::Connected, std::nullopt, from));
  }
};

TEST_F(Returning, ASaveThatNeverReachedTheHostIsKeptWhenSomeoneElseSavedMeanwhile) {
  testing::StallProxy proxy(host->port);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient bo(testing::test_settings(root.path() / "bo"));
  join(ann, ann_dir, proxy.port(), "Ann");
  join(bo, bo_dir, host->port, "Bo");
  save_into_silence(ann, proxy, "Ann's level, never sent\n");
  write_text(bo_dir / "level.txt", "Bo's level\n");
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return file_text(game / "level.txt") == "Bo's level\n";
  }));
  come_back(ann, proxy);

  // Bo's copy is everyone's; Ann's is in her backup folder and she is told.
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  EXPECT_EQ(file_text(game / "level.txt"), "Bo's level\n");
  EXPECT_EQ(testing::backup_tree(ann_dir),
            (std::map<std::string, std::string>{{"level.txt", "Ann's level, never sent\n"}}));
  EXPECT_TRUE(noted(ann, "level.txt"));
}

TEST_F(Returning, ARevertMadeOverASaveWhileItsEditorWasSilentStandsWithNoNote) {
  testing::StallProxy proxy(host->port);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient bo(testing::test_settings(root.path() / "bo"));
  join(ann, ann_dir, proxy.port(), "Ann");
  join(bo, bo_dir, host->port, "Bo");
  // Ann's save lands and reaches Bo; her editor is never told that it landed: nothing comes
  // back to it any more.
  open_the_way(ann);
  proxy.stall(testing::StallProxy::Way::to_client);
  write_text(ann_dir / "level.txt", "Ann's level\n");
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return file_text(bo_dir / "level.txt") == "Ann's level\n";
  }));
  ASSERT_EQ(file_text(game / "level.txt"), "Ann's level\n");
  // Her path goes silent; Bo puts the level back as it was.
  proxy.stall();
  write_text(bo_dir / "level.txt", "level as it was\n");
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return file_text(game / "level.txt") == "level as it was\n";
  }));
  come_back(ann, proxy);

  // Bo's revert stands. Her editor sends her save again, not knowing it landed; the host took
  // that content before and Bo's change came after it, so nothing crossed: no backup, no note.
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  EXPECT_EQ(file_text(game / "level.txt"), "level as it was\n");
  EXPECT_TRUE(testing::backup_tree(ann_dir).empty());
  EXPECT_FALSE(noted(ann, "level.txt"));
  EXPECT_TRUE(testing::backup_tree(bo_dir).empty());
}

TEST_F(Returning, ASaveLostWithItsPathLandsAtTheComebackWhenNobodyChangedTheFile) {
  testing::StallProxy proxy(host->port);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  join(ann, ann_dir, proxy.port(), "Ann");
  save_into_silence(ann, proxy, "Ann's level, lost on the way\n");
  const std::size_t from = ann.events.size();
  come_back(ann, proxy);
  ASSERT_TRUE(resumed_since(ann, from));
  ASSERT_TRUE(all_equal({&ann}, {ann_dir}));
  EXPECT_EQ(file_text(game / "level.txt"), "Ann's level, lost on the way\n");
  EXPECT_TRUE(testing::backup_tree(ann_dir).empty());
  EXPECT_EQ(testing::notes_of(ann, from), std::vector<std::string>{});
}

// Ann and Bo share work/f0.txt and work/f1.txt. Ann's path goes dead; she moves both into moved/
// and edits the level, and her editor hands some of it to the dead connection.
struct DeadPath : Returning {
  std::optional<testing::StallProxy> proxy;  ///< Ann's way to the host
  NetClient ann{testing::test_settings(root.path() / "ann")};
  NetClient bo{testing::test_settings(root.path() / "bo")};
  std::size_t from = 0;  ///< Ann's first event after the move

  void SetUp() override {
    Returning::SetUp();
    proxy.emplace(host->port);
  }

  void move_into_silence() {
    join(ann, ann_dir, proxy->port(), "Ann");
    join(bo, bo_dir, host->port, "Bo");
    write_text(bo_dir / "work/f0.txt", "f0\n");
    write_text(bo_dir / "work/f1.txt", "f1\n");
    ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
    open_the_way(ann);
    proxy->stall();
    from = ann.events.size();
    fs::create_directories(ann_dir / "moved");
    for (const char* name : {"f0.txt", "f1.txt"})
      fs::rename(ann_dir / "work" / name, ann_dir / "moved" / name);
    write_text(ann_dir / "level.txt", "Ann's level\n");
    ASSERT_TRUE(handed_out(ann, root.path() / "ann", ann_dir, "moved/f0.txt", "f0\n"));
  }

  // Bo saves `path` and puts it back as it was: the host holds what it held, changed since.
  void bo_changes_and_puts_back(const fs::path& path) {
    const std::string was = file_text(game / path);
    for (const std::string& text : {std::string("Bo's\n"), was}) {
      write_text(bo_dir / path, text);
      ASSERT_TRUE(testing::wait_until([&] {
        bo.pump();
        return file_text(game / path) == text;
      }));
    }
  }
};

// How Ann's editor comes back once her silent path breaks: into its place (a resumed welcome),
// or closed while the path was dead and opened again (a new place, going on from the memory it
// kept on disk).
enum class Comeback { Resumed, Restarted };

struct DeadPathComeback : DeadPath, ::testing::WithParamInterface<Comeback> {
  void come_back_as_asked() {
    if (GetParam() == Comeback::Resumed) {
      come_back(ann, *proxy);
      ASSERT_TRUE(resumed_since(ann, from));
      return;
    }
    release_networking(std::move(ann.handle));
    ann.events.clear();
    from = 0;
    proxy->cut();
    proxy->resume();
    auto started = start_networking(testing::test_settings(root.path() / "ann"));
    ASSERT_TRUE(started.has_value());
    ann.handle = std::move(*started);
    join(ann, ann_dir, proxy->port(), "Ann");
    ASSERT_FALSE(resumed_since(ann, from));
  }
};

INSTANTIATE_TEST_SUITE_P(Both, DeadPathComeback,
                         ::testing::Values(Comeback::Resumed, Comeback::Restarted),
                         [](const ::testing::TestParamInfo<Comeback>& info) {
                           return info.param == Comeback::Resumed ? "Resumed" : "Restarted";
                         });

TEST_P(DeadPathComeback, WorkDoneWhileThePathWasDeadStandsWithNoNote) {
  move_into_silence();
  come_back_as_asked();
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  EXPECT_FALSE(fs::exists(game / "work/f0.txt"));
  EXPECT_FALSE(fs::exists(game / "work/f1.txt"));
  EXPECT_EQ(file_text(game / "moved/f0.txt"), "f0\n");
  EXPECT_EQ(file_text(game / "moved/f1.txt"), "f1\n");
  EXPECT_EQ(file_text(game / "level.txt"), "Ann's level\n");
  EXPECT_TRUE(testing::backup_tree(ann_dir).empty());
  EXPECT_EQ(testing::notes_of(ann, from), std::vector<std::string>{});
}

TEST_P(DeadPathComeback, WorkThatCrossedAChangeMadeMeanwhileLeavesTheChangeAndIsNoted) {
  move_into_silence();
  bo_changes_and_puts_back("work/f1.txt");
  bo_changes_and_puts_back("level.txt");
  come_back_as_asked();
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  // f0's move stands; f1 is kept where Bo changed it, and is also where Ann moved it.
  EXPECT_FALSE(fs::exists(game / "work/f0.txt"));
  EXPECT_EQ(file_text(game / "moved/f0.txt"), "f0\n");
  EXPECT_EQ(file_text(game / "work/f1.txt"), "f1\n");
  EXPECT_EQ(file_text(game / "moved/f1.txt"), "f1\n");
  EXPECT_EQ(file_text(game / "level.txt"), "level as it was\n");
  EXPECT_EQ(testing::backup_tree(ann_dir),
            (std::map<std::string, std::string>{{"level.txt", "Ann's level\n"}}));
  const auto notes = testing::notes_of(ann, from);
  EXPECT_EQ(notes.size(), 2u) << fmt::format("{}", fmt::join(notes, "\n"));
  EXPECT_TRUE(noted(ann, "work/f1.txt"));
  EXPECT_TRUE(noted(ann, "level.txt"));
  EXPECT_FALSE(noted(ann, "f0.txt"));
}

TEST_F(Returning, WorkDoneWhileTheEditorWasClosedGoesUpAtTheNextJoin) {
  write_text(game / "edited.txt", "edited: before\n");
  write_text(game / "gone.txt", "to be deleted\n");
  write_text(game / "both.txt", "both: before\n");
  write_text(game / "theirs.txt", "theirs: before\n");
  host.reset();
  host = std::make_unique<HostRun>(root.path(), game);
  const fs::path ann_config = root.path() / "ann";
  NetClient bo(testing::test_settings(root.path() / "bo"));
  join(bo, bo_dir, host->port, "Bo");
  {
    NetClient ann(testing::test_settings(ann_config));
    join(ann, ann_dir, host->port, "Ann");
    ASSERT_TRUE(all_equal({&ann}, {ann_dir}));
  }  // Ann closes her editor.

  // While it is closed she edits, makes and deletes files; Bo changes two files.
  write_text(ann_dir / "edited.txt", "edited: offline by Ann\n");
  write_text(ann_dir / "made/offline.gd", "extends Node # made offline\n");
  fs::remove(ann_dir / "gone.txt");
  write_text(ann_dir / "both.txt", "both: Ann's\n");
  write_text(bo_dir / "theirs.txt", "theirs: Bo's edit\n");
  write_text(bo_dir / "both.txt", "both: Bo's edit\n");
  ASSERT_TRUE(testing::wait_until([&] {
    bo.pump();
    return file_text(game / "theirs.txt") == "theirs: Bo's edit\n" &&
           file_text(game / "both.txt") == "both: Bo's edit\n";
  }));

  // She opens the editor again; it first joins with another project folder, then with hers.
  NetClient ann(testing::test_settings(ann_config));
  const fs::path other = root.path() / "other_project";
  fs::create_directories(other);
  join(ann, other, host->port, "Ann");
  const std::size_t left = ann.events.size();
  stop_session(*ann.handle);
  ASSERT_TRUE(ann.wait_status(SessionState::Idle, std::nullopt, left));
  join(ann, ann_dir, host->port, "Ann");

  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  EXPECT_EQ(file_text(game / "edited.txt"), "edited: offline by Ann\n");
  EXPECT_EQ(file_text(game / "made/offline.gd"), "extends Node # made offline\n");
  EXPECT_FALSE(fs::exists(game / "gone.txt"));
  EXPECT_EQ(file_text(ann_dir / "theirs.txt"), "theirs: Bo's edit\n");
  // Only the file both changed is in her backup, with a note.
  EXPECT_EQ(file_text(game / "both.txt"), "both: Bo's edit\n");
  EXPECT_EQ(testing::backup_tree(ann_dir),
            (std::map<std::string, std::string>{{"both.txt", "both: Ann's\n"}}));
  EXPECT_TRUE(noted(ann, "both.txt"));
  EXPECT_FALSE(noted(ann, "edited.txt"));
}

TEST(FileMemoryFile, APowerLossBringsBackNeitherAnOlderMemoryNorOneAheadOfTheFiles) {
  // The memory counts the downloads put in place as agreed, so they go to disk first; its own
  // rename is in its folder, which is synced after it.
  if (!testing::can_stop_syscalls()) GTEST_SKIP() << "this system can't stop system calls";
  testing::TempDir dir;
  const fs::path folder = dir.path() / "config" / "file_sync";
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  Key32 host{};
  host.fill(7);
  FileSyncMemory memory;
  memory.known["level.txt"] = Hash32{1};
  save_file_memory(folder, host, project, memory);  // the folder is made
  const auto steps =
      testing::run_with_steps([&] { save_file_memory(folder, host, project, memory); });
  auto renamed = std::find_if(steps.begin(), steps.end(), [](const testing::SyscallStep& step) {
    return step.call.starts_with("rename");
  });
  ASSERT_NE(renamed, steps.end());
  const auto synced = [](const fs::path& at) {
    return [at = fs::canonical(at).string()](const testing::SyscallStep& step) {
      return (step.call == "fsync" || step.call == "syncfs") && step.file == at;
    };
  };
  EXPECT_TRUE(std::any_of(steps.begin(), renamed, synced(project)))
      << "the project's files aren't on disk before the memory that counts them";
  EXPECT_TRUE(std::any_of(renamed, steps.end(), synced(folder)))
      << "the memory's new name isn't on disk";
  EXPECT_TRUE(load_file_memory(folder, host, project).has_value());
}

TEST(FileMemoryFile, KeptPerHostAndFolderAndAnythingElseIsNoMemory) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "config" / "file_sync";
  const fs::path project = dir.path() / "project";
  Key32 host{};
  host.fill(7);
  Key32 other_host{};
  other_host.fill(8);
  FileSyncMemory memory;
  memory.known["level.txt"] = Hash32{1};
  memory.unsettled["level.txt"] = {Hash32{2}, std::nullopt};
  EXPECT_FALSE(load_file_memory(folder, host, project).has_value());  // none kept yet

  save_file_memory(folder, host, project, memory);
  auto read = load_file_memory(folder, host, project);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->known, memory.known);
  EXPECT_EQ(read->unsettled, memory.unsettled);
  EXPECT_FALSE(load_file_memory(folder, other_host, project).has_value());
  EXPECT_FALSE(load_file_memory(folder, host, dir.path() / "elsewhere").has_value());
  EXPECT_EQ(fs::status(file_memory_path(folder, host, project)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another host's memory of the same folder lies in a file of its own.
  save_file_memory(folder, other_host, project, {});
  EXPECT_TRUE(load_file_memory(folder, host, project).has_value());

  // A damaged file, a folder in its place, and another memory copied over it are no memory.
  const fs::path file = file_memory_path(folder, host, project);
  write_text(file, file_text(file).substr(0, 40));
  EXPECT_FALSE(load_file_memory(folder, host, project).has_value());
  fs::copy_file(file_memory_path(folder, other_host, project), file,
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(load_file_memory(folder, host, project).has_value());
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_FALSE(load_file_memory(folder, host, project).has_value());
  // A memory that can't be written there leaves none behind.
  save_file_memory(folder, host, project, memory);
  EXPECT_FALSE(load_file_memory(folder, host, project).has_value());
}

}  // namespace
}  // namespace velmora::files_resume_test
