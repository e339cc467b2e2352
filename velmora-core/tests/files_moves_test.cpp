#include "files/file_moves.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/change_time.hpp"
#include "support/syscall_steps.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::file_text;
using testing::MissingFeatures;
using testing::TempDir;
using testing::wait_for_later_change_time;
namespace fs = std::filesystem;

TEST(MoveIntoProject, MakesFoldersAndReplacesInOneStep) {
  TempDir dir;
  auto temp = dir.write(".godot/velmora_tmp/up-1-1", "new");
  ASSERT_TRUE(move_into_project(temp, dir.path(), "new/dir/f.txt"));
  EXPECT_EQ(dir.read("new/dir/f.txt"), "new");
  EXPECT_FALSE(fs::exists(temp));

  dir.write("old.txt", "old");
  temp = dir.write(".godot/velmora_tmp/up-1-2", "replacement");
  ASSERT_TRUE(move_into_project(temp, dir.path(), "old.txt"));
  EXPECT_EQ(dir.read("old.txt"), "replacement");

  auto missing = move_into_project(dir.path() / "no-such-temp", dir.path(), "x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);

  fs::create_directories(dir.path() / "folder");
  temp = dir.write(".godot/velmora_tmp/up-1-3", "x");
  auto onto_folder = move_into_project(temp, dir.path(), "folder");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_TRUE(fs::exists(temp));
}

// A local copy, a finished download beside it, and what a look at the copy saw.
struct Replacement {
  TempDir dir;
  fs::path temp = dir.write(".godot/velmora_tmp/dl-1-1", "the host's copy");
  fs::path aside = dir.path() / ".godot/velmora_tmp/kept-dl-1-1";
  fs::path local = dir.write("a/f.txt", "the copy seen");
  platform::EntryStatus seen = *platform::entry_status(local);
};

using ReplaceWay =
    std::function<Result<Placement, FileError>(const fs::path&, const platform::ParentFolders&,
                                               const platform::EntryStatus&, const fs::path&)>;

TEST(ReplaceIfUnchanged, ReplacesOnlyTheFileSeenAndKeepsWhateverWasSavedSince) {
  struct Case {
    const char* name;
    std::function<void(Replacement&)> meanwhile;
    Placement::Kind expected;
    std::optional<std::string> left;  // at the path afterwards
  };
  const Case cases[] = {
      {"nothing happened", [](Replacement&) {}, Placement::placed, "the host's copy"},
      {"saved in place with the same size and its time put back",
       [](Replacement& r) {
         const auto time = fs::last_write_time(r.local);
         r.dir.write("a/f.txt", "the copy SAVED");
         fs::last_write_time(r.local, time);
       },
       Placement::kept, "the copy SAVED"},
      {"saved as a new file moved over it",
       [](Replacement& r) { fs::rename(r.dir.write("a/f.new", "saved anew"), r.local); },
       Placement::kept, "saved anew"},
      {"touched",
       [](Replacement& r) { fs::last_write_time(r.local, fs::file_time_type::clock::now()); },
       Placement::kept, "the copy seen"},
      {"deleted", [](Replacement& r) { fs::remove(r.local); }, Placement::kept, std::nullopt},
      {"replaced by a folder",
       [](Replacement& r) {
         fs::remove(r.local);
         r.dir.write("a/f.txt/inner.txt", "inner");
       },
       Placement::kept, std::nullopt},
  };
  const std::pair<const char*, ReplaceWay> ways[] = {
      {"swapped",
       [](const fs::path& temp, const platform::ParentFolders& at,
          const platform::EntryStatus& seen,
          const fs::path& aside) { return replace_if_unchanged(temp, at, seen, aside); }},
      {"moved aside", replace_by_moving_aside},
  };
  for (const auto& [way_name, replace] : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way_name) + ": " + c.name);
      Replacement r;
      wait_for_later_change_time(r.local);
      c.meanwhile(r);
      auto at = open_move_destination(r.dir.path(), "a/f.txt");
      ASSERT_TRUE(at);
      auto placed = replace(r.temp, *at, r.seen, r.aside);
      ASSERT_TRUE(placed) << describe(placed.error());
      EXPECT_EQ(placed->kind, c.expected);
      if (c.left) {
        EXPECT_EQ(r.dir.read("a/f.txt"), *c.left);
      } else {
        EXPECT_FALSE(fs::is_regular_file(r.local));
      }
      // The download stays for its owner to drop unless it was placed; the copy replaced is
      // never deleted: it waits aside for its owner.
      EXPECT_EQ(fs::exists(r.temp), c.expected == Placement::kept);
      if (fs::exists(r.temp)) {
        EXPECT_EQ(file_text(r.temp), "the host's copy");
      }
      if (c.expected == Placement::placed) {
        EXPECT_EQ(placed->moved_to, r.aside);
        EXPECT_EQ(file_text(r.aside), "the copy seen");
      } else {
        EXPECT_TRUE(placed->moved_to.empty());
        EXPECT_FALSE(fs::exists(r.aside));
      }
    }
  }
}

// Every regular file under `folder`, by content.
std::multiset<std::string> contents_under(const fs::path& folder) {
  std::multiset<std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) contents.insert(file_text(entry.path()));
  }
  return contents;
}

// What one run of a replacement or removal left, in the terms both share.
struct TakenOut {
  bool stranded = false;
  bool kept = false;
  fs::path moved_to;
};

TEST(FileMoves, ASaveMadeAtAnyStepStaysAndNothingTakenOutIsDeleted) {
  if (!testing::can_stop_syscalls()) GTEST_SKIP() << "this system can't stop system calls";
  // The person saves as editors do, a new file moved over the old, right before a step of ours:
  // at one step, or at every step (each save newer than the last).
  const std::pair<const char*, MissingFeatures> file_systems[] = {
      {"every rename flag", {}},
      {"no rename flags", {.rename_flags = true}},
  };
  struct Operation {
    const char* name;
    std::function<TakenOut(Replacement&)> run;
  };
  const Operation operations[] = {
      {"a replacement",
       [](Replacement& r) {
         auto at = open_move_destination(r.dir.path(), "a/f.txt");
         auto placed = replace_if_unchanged(r.temp, *at, r.seen, r.aside);
         EXPECT_TRUE(placed) << describe(placed.error());
         if (!placed) return TakenOut{};
         return TakenOut{placed->kind == Placement::stranded, placed->kind == Placement::kept,
                         placed->moved_to};
       }},
      {"a removal",
       [](Replacement& r) {
         auto removed = delete_if_unchanged(r.dir.path(), "a/f.txt", r.seen, r.aside);
         EXPECT_TRUE(removed) << describe(removed.error());
         if (!removed) return TakenOut{};
         return TakenOut{removed->kind == Removal::stranded, removed->kind == Removal::kept,
                         removed->moved_to};
       }},
  };
  for (const auto& [fs_name, missing] : file_systems) {
    for (const auto& operation : operations) {
      // -1: a save at every step; k: a save at step k only, until a run has no step k.
      for (int save_at = -1;; ++save_at) {
        SCOPED_TRACE(std::string(fs_name) + ", " + operation.name + ", save at step " +
                     std::to_string(save_at));
        Replacement r;
        std::string newest;
        TakenOut out;
        const auto steps =
            testing::run_with_steps([&] { out = operation.run(r); },
                                    [&](const testing::SyscallStep&, std::size_t step) {
                                      if (save_at >= 0 && step != static_cast<std::size_t>(save_at))
                                        return;
                                      newest = "saved before step " + std::to_string(step);
                                      fs::rename(r.dir.write("a/f.saving", newest), r.local);
                                    },
                                    missing);
        // The caller drops its new file when the path changed.
        if (out.kept && !out.stranded) {
          EXPECT_EQ(file_text(r.temp), "the host's copy");
          fs::remove(r.temp);
        }
        if (!newest.empty()) {
          const bool in_place = file_text(r.local) == newest;
          const bool told = out.stranded && file_text(out.moved_to) == newest;
          EXPECT_TRUE(in_place || told) << "the newest save is lost";
        } else {
          EXPECT_FALSE(out.stranded || out.kept);
        }
        // The copy seen left by rename and waits where the caller is told, or never left.
        if (!out.stranded && !out.moved_to.empty()) {
          EXPECT_EQ(file_text(out.moved_to), "the copy seen");
        } else if (newest.empty()) {
          EXPECT_EQ(contents_under(r.dir.path()).count("the copy seen"), 1u);
        }
        ASSERT_FALSE(steps.empty());
        if (save_at >= 0 && steps.size() <= static_cast<std::size_t>(save_at)) break;
      }
    }
  }
}

TEST(ReplaceIfUnchanged, WhereNothingWasANewFileMovesInOnlyWhileNothingIs) {
  for (const bool saved_meanwhile : {false, true}) {
    SCOPED_TRACE(saved_meanwhile ? "a file was saved there meanwhile" : "nothing is there");
    TempDir dir;
    auto temp = dir.write(".godot/velmora_tmp/dl-1-1", "the host's copy");
    auto at = open_move_destination(dir.path(), "new/f.txt");
    ASSERT_TRUE(at);
    if (saved_meanwhile) dir.write("new/f.txt", "made here");
    auto placed = replace_if_unchanged(temp, *at, std::nullopt, dir.path() / "unused");
    ASSERT_TRUE(placed) << describe(placed.error());
    EXPECT_EQ(placed->kind, saved_meanwhile ? Placement::kept : Placement::placed);
    EXPECT_EQ(dir.read("new/f.txt"), saved_meanwhile ? "made here" : "the host's copy");
    EXPECT_EQ(fs::exists(temp), saved_meanwhile);
  }
}

TEST(DeleteIfUnchanged, DeletesOnlyTheFileSeenAndKeepsWhateverWasSavedSince) {
  struct Case {
    const char* name;
    std::function<void(Replacement&)> meanwhile;
    Removal::Kind expected;
    std::optional<std::string> left;  // at the path afterwards
  };
  const Case cases[] = {
      {"nothing happened", [](Replacement&) {}, Removal::removed, std::nullopt},
      {"saved in place with the same size and its time put back",
       [](Replacement& r) {
         const auto time = fs::last_write_time(r.local);
         r.dir.write("a/f.txt", "the copy SAVED");
         fs::last_write_time(r.local, time);
       },
       Removal::kept, "the copy SAVED"},
      {"saved as a new file moved over it",
       [](Replacement& r) { fs::rename(r.dir.write("a/f.new", "saved anew"), r.local); },
       Removal::kept, "saved anew"},
      {"touched",
       [](Replacement& r) { fs::last_write_time(r.local, fs::file_time_type::clock::now()); },
       Removal::kept, "the copy seen"},
      {"deleted", [](Replacement& r) { fs::remove(r.local); }, Removal::removed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replacement r;
    wait_for_later_change_time(r.local);
    c.meanwhile(r);
    auto removed = delete_if_unchanged(r.dir.path(), "a/f.txt", r.seen, r.aside);
    ASSERT_TRUE(removed) << describe(removed.error());
    EXPECT_EQ(removed->kind, c.expected);
    if (c.left) {
      EXPECT_EQ(r.dir.read("a/f.txt"), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(r.local));
    }
    // The copy removed is never deleted: it waits aside for its owner.
    const bool taken = c.expected == Removal::removed && std::string(c.name) != "deleted";
    EXPECT_EQ(removed->moved_to, taken ? r.aside : fs::path());
    EXPECT_EQ(file_text(r.aside), taken ? "the copy seen" : "");
  }
  {
    // The folder the file leaves empty goes with it.
    Replacement r;
    ASSERT_TRUE(delete_if_unchanged(r.dir.path(), "a/f.txt", r.seen, r.aside));
    EXPECT_FALSE(fs::exists(r.dir.path() / "a"));
    EXPECT_TRUE(fs::exists(r.temp));
  }

  // A folder or a link at the path is refused, and nothing moves.
  Replacement r;
  fs::remove(r.local);
  r.dir.write("a/f.txt/inner.txt", "inner");
  auto folder = delete_if_unchanged(r.dir.path(), "a/f.txt", r.seen, r.aside);
  ASSERT_FALSE(folder);
  EXPECT_EQ(r.dir.read("a/f.txt/inner.txt"), "inner");
  fs::create_symlink(r.temp, r.dir.path() / "link.txt");
  auto link = delete_if_unchanged(r.dir.path(), "link.txt", r.seen, r.aside);
  ASSERT_FALSE(link);
  EXPECT_TRUE(fs::is_symlink(r.dir.path() / "link.txt"));
  EXPECT_FALSE(fs::exists(r.aside));
}

TEST(DeleteAndPrune, RemovesFoldersLeftEmptyUpToTheRoot) {
  TempDir dir;
  dir.write("a/b/c.txt", "c");
  dir.write("a/keep.txt", "k");
  ASSERT_TRUE(delete_and_prune(dir.path(), "a/b/c.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "a/b"));
  EXPECT_EQ(dir.read("a/keep.txt"), "k");

  dir.write("only.txt", "o");
  ASSERT_TRUE(delete_and_prune(dir.path(), "only.txt"));
  EXPECT_TRUE(fs::is_directory(dir.path()));

  dir.write("x/y/z.txt", "z");
  auto missing = delete_and_prune(dir.path(), "x/y/nothing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::exists(dir.path() / "x/y/z.txt"));

  auto folder = delete_and_prune(dir.path(), "x/y");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(fs::exists(dir.path() / "x/y/z.txt"));
}

TEST(DeleteAndPrune, NeverRemovesTheRootWhateverItsSpelling) {
  TempDir dir;
  // The project sits alone in its parent, so a walk that passed the root would remove it.
  auto root = dir.path() / "project";
  const std::string spellings[] = {
      root.string(),
      root.string() + "/",
      root.string() + "/.",
      root.string() + "/./",
      root.string() + "//",
      (dir.path() / "." / "project").string(),
      (dir.path() / "project" / ".." / "project").string(),
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    dir.write("project/x/y/z.txt", "z");
    ASSERT_TRUE(delete_and_prune(spelling, "x/y/z.txt"));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_TRUE(fs::is_directory(root));
  }
  // A root given through a link is still the root.
  fs::create_directory_symlink(root, dir.path() / "via-link");
  dir.write("project/x/z.txt", "z");
  ASSERT_TRUE(delete_and_prune(dir.path() / "via-link", "x/z.txt"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(root / "x"));
}

}  // namespace
}  // namespace velmora
