// Work an editor does once it is back on the real velmora-host. Whatever way Ann was away (her
// connection dropped, her path died without a word, she left and joined again, she closed and
// opened the editor), her comeback brings what Bo changed meanwhile, and a change she makes to
// it after it arrived was made knowing it: it lands for everyone, with no note and no backup.
// Moving files into a new folder is no disappearance, while deleting as many is held back and
// told. A folder she replaced by a file, or a file by a folder, while Bo changed it settles: the
// host's side is kept, hers goes to her backup folder with a note, and all folders agree.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "support/editors_on_host.hpp"
#include "support/stall_proxy.hpp"

namespace velmora::files_comeback_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::backup_tree;
using testing::events_of;
using testing::file_text;
using testing::NetClient;
using testing::noted;
using testing::notes_of;
using testing::write_text;

// How Ann is away from the host and comes back.
enum class WayBack {
  Dropped,        ///< her connection closes; her editor comes back by itself
  DeadPath,       ///< her path goes silent, closing nothing, then breaks
  LeftAndJoined,  ///< she leaves the session and joins it again
  Restarted,      ///< she closes the editor and opens it again
};

const char* way_name(WayBack way) {
  switch (way) {
    case WayBack::Dropped:
      return "Dropped";
    case WayBack::DeadPath:
      return "DeadPath";
    case WayBack::LeftAndJoined:
      return "LeftAndJoined";
    case WayBack::Restarted:
      return "Restarted";
  }
  return "?";
}

constexpr WayBack every_way[] = {WayBack::Dropped, WayBack::DeadPath, WayBack::LeftAndJoined,
                                 WayBack::Restarted};

// Ann's editor, with a shorter second so that its reconnections don't wait long.
NetSettings anns_settings(const fs::path& config) {
  NetSettings settings = testing::test_settings(config);
  settings.second = 200ms;
  return settings;
}

// The host's folder and two editors; Ann joins through a proxy whose path can go silent or
// break, Bo straight.
struct AwayAndBack : testing::EditorsOnHost {
  std::optional<testing::StallProxy> proxy;  ///< Ann's way to the host
  NetClient ann{anns_settings(root.path() / "ann")};
  NetClient bo{testing::test_settings(root.path() / "bo")};
  std::size_t from = 0;  ///< Ann's first event since she went away or came back

  void SetUp() override {
    EditorsOnHost::SetUp();
    proxy.emplace(host->port);
  }

  void join_both() {
    join(ann, ann_dir, proxy->port(), "Ann");
    join(bo, bo_dir, host->port, "Bo");
    ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  }

  // Ann goes away; once this returns nothing of her folder reaches the host until she is back.
  void go_away(WayBack way) {
    from = ann.events.size();
    switch (way) {
      case WayBack::Dropped:
        // The path breaks and stays unusable, so her editor's own reconnection waits for us.
        proxy->stall();
        proxy->cut();
        ASSERT_TRUE(ann.wait_status(SessionState::Reconnecting, std::nullopt, from));
        return;
      case WayBack::DeadPath:
        proxy->stall();
        return;
      case WayBack::LeftAndJoined:
        stop_session(*ann.handle);
        ASSERT_TRUE(ann.wait_status(SessionState::Idle, std::nullopt, from));
        return;
      case WayBack::Restarted:
        release_networking(std::move(ann.handle));
        ann.events.clear();
        return;
    }
  }

  // Ann comes back and her comeback's first synchronisation ends.
  void come_back(WayBack way) {
    from = ann.events.size();
    switch (way) {
      case WayBack::Dropped:
        proxy->resume();
        break;
      case WayBack::DeadPath:
        proxy->cut();
        proxy->resume();
        break;
      case WayBack::LeftAndJoined:
        join(ann, ann_dir, proxy->port(), "Ann");
        return;
      case WayBack::Restarted: {
        auto started = start_networking(anns_settings(root.path() / "ann"));
        ASSERT_TRUE(started.has_value());
        ann.handle = std::move(*started);
        join(ann, ann_dir, proxy->port(), "Ann");
        return;
      }
    }
    ASSERT_TRUE(testing::wait_until(
        [&] {
          ann.pump();
          return !events_of<sync_event::Synced>(ann, from).empty();
        },
        30s));
  }

  // Bo saves `path` and waits until the host holds it.
  void bo_saves(const std::string& path, const std::string& text) {
    write_text(bo_dir / path, text);
    ASSERT_TRUE(testing::wait_until([&] {
      bo.pump();
      return file_text(game / path) == text;
    }));
  }

  // Waits until every folder equals the host's and either `landed` holds there or Ann was told
  // something about `path` (so that a refusal ends the wait at once).
  bool settled(const std::function<bool()>& landed, const std::string& path) {
    return testing::wait_until(
        [&] {
          ann.pump();
          bo.pump();
          const auto host_tree = testing::project_tree(game);
          return (landed() || noted(ann, path)) && testing::project_tree(ann_dir) == host_tree &&
                 testing::project_tree(bo_dir) == host_tree;
        },
        30s);
  }

  std::string anns_notes() const { return fmt::format("{}", fmt::join(notes_of(ann), "\n")); }
};

// The host's folder holds shared.cfg, which Bo changes while Ann is away, and two files nobody
// changes meanwhile.
struct ChangedWhileAway : AwayAndBack {
  void SetUp() override {
    write_text(game / "shared.cfg", "shared as it was\n");
    write_text(game / "calm.cfg", "calm as it was\n");
    write_text(game / "gone.cfg", "gone as it was\n");
    AwayAndBack::SetUp();
  }

  // Ann goes away, Bo saves shared.cfg, Ann comes back and has Bo's version.
  void bo_saves_while_ann_is_away(WayBack way) {
    ASSERT_NO_FATAL_FAILURE(join_both());
    ASSERT_NO_FATAL_FAILURE(go_away(way));
    ASSERT_NO_FATAL_FAILURE(bo_saves("shared.cfg", bos_shared));
    ASSERT_NO_FATAL_FAILURE(come_back(way));
    ASSERT_TRUE(testing::wait_until([&] {
      ann.pump();
      return file_text(ann_dir / "shared.cfg") == bos_shared;
    }));
  }

  const std::string bos_shared = "shared, Bo's while Ann was away\n";
};

std::string way_test_name(const ::testing::TestParamInfo<WayBack>& info) {
  return way_name(info.param);
}

// What Ann does to the file once it is back in her folder.
enum class Change { Edit, Delete };

struct ChangeAfterComeback : ChangedWhileAway,
                             ::testing::WithParamInterface<std::tuple<WayBack, Change>> {};

INSTANTIATE_TEST_SUITE_P(EveryWay, ChangeAfterComeback,
                         ::testing::Combine(::testing::ValuesIn(every_way),
                                            ::testing::Values(Change::Edit, Change::Delete)),
                         [](const ::testing::TestParamInfo<std::tuple<WayBack, Change>>& info) {
                           return fmt::format(
                               "{}_{}", way_name(std::get<0>(info.param)),
                               std::get<1>(info.param) == Change::Edit ? "Edit" : "Delete");
                         });

TEST_P(ChangeAfterComeback, OfAFileChangedWhileAwayLandsWithNoNoteAndNoBackup) {
  const auto [way, change] = GetParam();
  ASSERT_NO_FATAL_FAILURE(bo_saves_while_ann_is_away(way));

  // Ann has Bo's version in front of her and changes it.
  const std::string anns = "shared, Ann's after she saw Bo's\n";
  if (change == Change::Edit) {
    write_text(ann_dir / "shared.cfg", anns);
  } else {
    fs::remove(ann_dir / "shared.cfg");
  }
  const auto landed = [&] {
    return change == Change::Edit ? file_text(game / "shared.cfg") == anns
                                  : !fs::exists(game / "shared.cfg");
  };
  EXPECT_TRUE(settled(landed, "shared.cfg"));
  EXPECT_TRUE(landed()) << "the host kept " << file_text(game / "shared.cfg") << "Ann's notes:\n"
                        << anns_notes();
  if (change == Change::Edit) {
    EXPECT_EQ(file_text(bo_dir / "shared.cfg"), anns);
  } else {
    EXPECT_FALSE(fs::exists(bo_dir / "shared.cfg"));
  }
  EXPECT_EQ(notes_of(ann), std::vector<std::string>{});
  EXPECT_EQ(notes_of(bo), std::vector<std::string>{});
  EXPECT_EQ(backup_tree(ann_dir), (std::map<std::string, std::string>{}));
  EXPECT_EQ(backup_tree(bo_dir), (std::map<std::string, std::string>{}));
}

struct ChangeAfterComebackOfAnUntouchedFile : ChangedWhileAway,
                                              ::testing::WithParamInterface<WayBack> {};

INSTANTIATE_TEST_SUITE_P(EveryWay, ChangeAfterComebackOfAnUntouchedFile,
                         ::testing::ValuesIn(every_way), way_test_name);

TEST_P(ChangeAfterComebackOfAnUntouchedFile, LandsWithNoNoteAndNoBackup) {
  ASSERT_NO_FATAL_FAILURE(bo_saves_while_ann_is_away(GetParam()));
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));

  // Ann edits one file and deletes another, neither changed by anyone while she was away.
  write_text(ann_dir / "calm.cfg", "calm, Ann's after her comeback\n");
  fs::remove(ann_dir / "gone.cfg");
  const auto landed = [&] {
    return file_text(game / "calm.cfg") == "calm, Ann's after her comeback\n" &&
           !fs::exists(game / "gone.cfg");
  };
  EXPECT_TRUE(settled(landed, ".cfg"));
  EXPECT_TRUE(landed()) << "Ann's notes:\n" << anns_notes();
  EXPECT_EQ(notes_of(ann), std::vector<std::string>{});
  EXPECT_EQ(backup_tree(ann_dir), (std::map<std::string, std::string>{}));
  EXPECT_EQ(backup_tree(bo_dir), (std::map<std::string, std::string>{}));
}

// A change made after the comeback brought Bo's version, which can't go before Ann is away again:
// a file she changed while away still looks as if being written (its write time lies ahead), so
// what she changed since waits behind it. It goes at her next comeback, whichever way she was
// away, and must land there as it would have: she made it knowing Bo's version.
struct ChangeAfterComebackAwayAgain : ChangedWhileAway, ::testing::WithParamInterface<WayBack> {};

INSTANTIATE_TEST_SUITE_P(EveryWay, ChangeAfterComebackAwayAgain, ::testing::ValuesIn(every_way),
                         way_test_name);

TEST_P(ChangeAfterComebackAwayAgain, LandsAtTheNextComebackWithNoNote) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  ASSERT_NO_FATAL_FAILURE(go_away(WayBack::Dropped));
  const fs::path busy = ann_dir / "busy.txt";
  write_text(busy, "Ann's, written while away\n");
  fs::last_write_time(busy, fs::file_time_type::clock::now() + 1h);
  ASSERT_NO_FATAL_FAILURE(bo_saves("shared.cfg", bos_shared));
  ASSERT_NO_FATAL_FAILURE(come_back(WayBack::Dropped));
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    return file_text(ann_dir / "shared.cfg") == bos_shared;
  }));

  const std::string anns = "shared, Ann's after she saw Bo's\n";
  write_text(ann_dir / "shared.cfg", anns);
  ASSERT_NO_FATAL_FAILURE(go_away(GetParam()));
  fs::last_write_time(busy, fs::file_time_type::clock::now() - 60s);  // written at last
  ASSERT_NO_FATAL_FAILURE(come_back(GetParam()));

  const auto landed = [&] {
    return file_text(game / "shared.cfg") == anns &&
           file_text(game / "busy.txt") == "Ann's, written while away\n";
  };
  EXPECT_TRUE(settled(landed, "shared.cfg"));
  EXPECT_TRUE(landed()) << "the host holds " << file_text(game / "shared.cfg") << "Ann's notes:\n"
                        << anns_notes();
  EXPECT_EQ(file_text(bo_dir / "shared.cfg"), anns);
  EXPECT_EQ(notes_of(ann), std::vector<std::string>{});
  EXPECT_EQ(backup_tree(ann_dir), (std::map<std::string, std::string>{}));
  EXPECT_EQ(backup_tree(bo_dir), (std::map<std::string, std::string>{}));
}

// Twelve of the project's fifteen files lie in sprites/: moving or deleting them all touches
// most of what the editors agree on.
struct ManyFilesAtOnce : AwayAndBack {
  static constexpr int sprites = 12;

  void SetUp() override {
    for (int i = 0; i < sprites; ++i) {
      write_text(game / sprite("sprites", i), fmt::format("sprite {}\n", i));
    }
    write_text(game / "notes.txt", "notes\n");
    AwayAndBack::SetUp();
  }

  static std::string sprite(const std::string& folder, int i) {
    return fmt::format("{}/s{:02}.png", folder, i);
  }

  // Whether every sprite is in `folder` in the folder `dir`, and none in the other.
  static bool sprites_in(const fs::path& dir, const std::string& folder, const std::string& other) {
    for (int i = 0; i < sprites; ++i) {
      if (file_text(dir / sprite(folder, i)) != fmt::format("sprite {}\n", i)) return false;
      if (fs::exists(dir / sprite(other, i))) return false;
    }
    return true;
  }
};

TEST_F(ManyFilesAtOnce, AMoveIntoANewFolderLandsForEveryoneUntold) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  fs::create_directories(ann_dir / "art");
  for (int i = 0; i < sprites; ++i) {
    fs::rename(ann_dir / sprite("sprites", i), ann_dir / sprite("art", i));
  }
  const auto landed = [&] { return sprites_in(game, "art", "sprites"); };
  EXPECT_TRUE(settled(landed, "files"));
  EXPECT_TRUE(landed());
  EXPECT_TRUE(sprites_in(bo_dir, "art", "sprites"));
  EXPECT_EQ(notes_of(ann), std::vector<std::string>{});
  EXPECT_EQ(notes_of(bo), std::vector<std::string>{});
  EXPECT_EQ(backup_tree(ann_dir), (std::map<std::string, std::string>{}));
  EXPECT_EQ(backup_tree(bo_dir), (std::map<std::string, std::string>{}));
}

TEST_F(ManyFilesAtOnce, DeletingAsManyIsHeldBackAndToldForAsLongAsItHolds) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  // Ann throws the whole folder away (out of the project in one step, as a trash does).
  fs::rename(ann_dir / "sprites", root.path() / "trash");
  const std::string told =
      fmt::format("{} files seem to have disappeared; not deleting them for everyone", sprites);
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    return noted(ann, "seem to have disappeared");
  }));
  // A save of hers after the note goes up at a later rescan, which still holds them back.
  write_text(ann_dir / "after.txt", "after\n");
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    bo.pump();
    return file_text(bo_dir / "after.txt") == "after\n";
  }));
  EXPECT_TRUE(sprites_in(game, "sprites", "art"));
  EXPECT_TRUE(sprites_in(bo_dir, "sprites", "art"));
  const auto notes = notes_of(ann);
  ASSERT_FALSE(notes.empty());
  for (const auto& note : notes) EXPECT_EQ(note, told);
  EXPECT_EQ(notes_of(bo), std::vector<std::string>{});
  EXPECT_EQ(backup_tree(ann_dir), (std::map<std::string, std::string>{}));
  EXPECT_EQ(backup_tree(bo_dir), (std::map<std::string, std::string>{}));
}

// While Ann is away she replaces the folder lvl/ by a file lvl, and the file cfg.txt by a folder
// cfg.txt/; meanwhile Bo adds a file to lvl/ and edits cfg.txt.
struct SwapWhileAway : AwayAndBack, ::testing::WithParamInterface<WayBack> {
  void SetUp() override {
    write_text(game / "lvl/a.tscn", "level a\n");
    write_text(game / "lvl/b.tscn", "level b\n");
    write_text(game / "cfg.txt", "cfg as it was\n");
    AwayAndBack::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(TwoWays, SwapWhileAway,
                         ::testing::Values(WayBack::Dropped, WayBack::Restarted), way_test_name);

TEST_P(SwapWhileAway, KeepsTheHostsSideAndBacksUpHersAndTheFoldersAgree) {
  ASSERT_NO_FATAL_FAILURE(join_both());
  ASSERT_NO_FATAL_FAILURE(go_away(GetParam()));
  fs::remove_all(ann_dir / "lvl");
  write_text(ann_dir / "lvl", "Ann's lvl, a file now\n");
  fs::remove(ann_dir / "cfg.txt");
  write_text(ann_dir / "cfg.txt/part.txt", "Ann's cfg part\n");
  ASSERT_NO_FATAL_FAILURE(bo_saves("lvl/bob_new.gd", "extends Node # Bo's\n"));
  ASSERT_NO_FATAL_FAILURE(bo_saves("cfg.txt", "cfg, Bo's edit\n"));
  ASSERT_NO_FATAL_FAILURE(come_back(GetParam()));

  EXPECT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir})) << "Ann's notes:\n" << anns_notes();
  EXPECT_EQ(file_text(game / "lvl/bob_new.gd"), "extends Node # Bo's\n");
  EXPECT_EQ(file_text(game / "cfg.txt"), "cfg, Bo's edit\n");
  EXPECT_TRUE(fs::is_directory(ann_dir / "lvl"));
  EXPECT_TRUE(fs::is_regular_file(ann_dir / "cfg.txt"));
  // Nothing of hers is lost: what the host's side displaced is in her backup folder, and told.
  const auto backups = backup_tree(ann_dir);
  EXPECT_TRUE(backups.contains("lvl") && backups.at("lvl") == "Ann's lvl, a file now\n")
      << fmt::format("{}", fmt::join(backups, "\n"));
  EXPECT_TRUE(backups.contains("cfg.txt/part.txt") &&
              backups.at("cfg.txt/part.txt") == "Ann's cfg part\n")
      << fmt::format("{}", fmt::join(backups, "\n"));
  EXPECT_TRUE(noted(ann, "lvl")) << anns_notes();
  EXPECT_TRUE(noted(ann, "cfg.txt")) << anns_notes();
  EXPECT_EQ(notes_of(bo), std::vector<std::string>{});
  EXPECT_EQ(backup_tree(bo_dir), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace velmora::files_comeback_test
