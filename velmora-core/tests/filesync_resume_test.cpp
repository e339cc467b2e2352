// A connection that goes on from an earlier one's agreement: local changes made while the
// connection was down go up, the host's come down, and where both changed a file the host's copy
// wins with the local one in the backup folder and a note. And the first synchronisation always
// ends, whatever the host changes while it runs.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct ResumeCase {
  const char* name;
  std::optional<std::string> local;   ///< the folder's content after the drop (none: deleted)
  std::optional<std::string> host;    ///< the host's (none: deleted)
  std::optional<std::string> final;   ///< in both folders at the end
  bool fetched = false;               ///< asked for in the plan
  bool sent_up = false;               ///< uploaded or deleted by the first rescan
  std::optional<std::string> backup;  ///< what the backup folder keeps
  bool noted = false;                 ///< a note names the path
};

TEST(FileSyncResume, EachSidesChangesSurviveAndTheHostWinsWhereBothChanged) {
  const ResumeCase cases[] = {
      {"unchanged", "v1", "v1", "v1", false, false, std::nullopt, false},
      {"edited here", "mine", "v1", "mine", false, true, std::nullopt, false},
      {"deleted here", std::nullopt, "v1", std::nullopt, false, true, std::nullopt, false},
      {"edited on the host", "v1", "theirs", "theirs", true, false, std::nullopt, false},
      {"deleted on the host", "v1", std::nullopt, std::nullopt, false, false, "v1", false},
      {"edited on both", "mine", "theirs", "theirs", true, false, "mine", true},
      {"edited here, deleted on the host", "mine", std::nullopt, std::nullopt, false, false, "mine",
       true},
      {"same edit on both", "same", "same", "same", false, false, std::nullopt, false},
      {"deleted here, edited on the host", std::nullopt, "theirs", "theirs", true, false,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    const std::string path = "scripts/file.gd";
    folder.write(path, "v1");
    for (int i = 0; i < 3; ++i) folder.write("other" + std::to_string(i) + ".txt", "same");
    std::vector<FileEntry> listed{entry_of(path, "v1")};
    for (int i = 0; i < 3; ++i)
      listed.push_back(entry_of("other" + std::to_string(i) + ".txt", "same"));
    folder.list(listed);
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    folder.events();

    // While the connection is down both sides change.
    folder.reconnect();
    if (c.local) {
      folder.write(path, *c.local);
    } else {
      fs::remove(folder.root() / path);
    }
    listed.erase(listed.begin());
    if (c.host) listed.insert(listed.begin(), entry_of(path, *c.host));
    const auto asked = folder.list(listed);
    EXPECT_EQ(requested(asked).size(), c.fetched ? 1u : 0u);
    if (c.fetched) {
      EXPECT_TRUE(folder.deliver(path, *c.host).empty());
    }
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    filesync_scan_and_send(folder.sync);
    const auto sent = folder.outgoing();
    EXPECT_EQ(uploads(sent).size() + deletions(sent).size(), c.sent_up ? 1u : 0u);
    const auto notes = folder.notes();
    EXPECT_EQ(mentions(notes, path), c.noted);
    if (c.final) {
      EXPECT_EQ(folder.read(path), *c.final);
    } else {
      EXPECT_FALSE(folder.exists(path));
    }
    EXPECT_EQ(folder.backup_of(path), c.backup.value_or(""));
    // The other files are neither fetched, sent nor touched.
    EXPECT_EQ(folder.read("other0.txt"), "same");
  }
}

TEST(FileSyncResume, AFileMadeWhileDownGoesUpAndASendTheHostTookIsAgreedAtOnce) {
  SyncFolder folder;
  folder.write("a.txt", "one");
  folder.list({entry_of("a.txt", "one")});
  folder.events();
  folder.write("a.txt", "two");
  filesync_scan_and_send(folder.sync);
  EXPECT_EQ(uploads(folder.outgoing()), std::vector<std::string>{"a.txt"});
  folder.reconnect();
  folder.write("made/offline.gd", "extends Node\n");
  // The host took the upload: its list settles it.
  EXPECT_TRUE(folder.list({entry_of("a.txt", "two")}).empty());
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  filesync_scan_and_send(folder.sync);
  EXPECT_EQ(uploads(folder.outgoing()), (std::vector<std::string>{"made/offline.gd"}));
  EXPECT_EQ(folder.read("a.txt"), "two");

  folder.reconnect();
  EXPECT_TRUE(folder.list({entry_of("a.txt", "two"), entry_of("made/offline.gd", "extends Node\n")})
                  .empty());
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
  EXPECT_TRUE(folder.notes().empty());
}

// What this editor sent of `level.txt` (agreed as "v1") before its connection dropped without
// seeing the host take it, and what the host lists at the next connection.
struct UnsettledCase {
  const char* name;
  std::optional<std::string> sent;    ///< uploaded (none: the deletion was sent)
  std::optional<std::string> after;   ///< the local copy at the reconnection, when it changed again
  std::optional<std::string> host;    ///< the host's (none: no file)
  std::optional<std::string> final;   ///< in the folder at the end (none: no file)
  std::optional<std::string> backup;  ///< what the backup folder keeps
  bool noted = false;
};

// A comeback to another sharing of the folder (the host was restarted): the host has no count of
// what the earlier connection heard, so nothing tells a lost send from someone's change back to
// the content before it.
const Token16 another_sharing{1};

TEST(FileSyncResume, ASendNotSeenToLandCountsAsAChangeHere) {
  const std::string path = "level.txt";
  const UnsettledCase cases[] = {
      {"the host took it", "mine", std::nullopt, "mine", "mine", std::nullopt, false},
      {"the host has a third content", "mine", std::nullopt, "theirs", "theirs", "mine", true},
      {"the host has the content from before it", "mine", std::nullopt, "v1", "v1", "mine", true},
      {"changed again here, the host has the earlier", "mine", "mine again", "v1", "v1",
       "mine again", true},
      {"the host deleted it", "mine", std::nullopt, std::nullopt, std::nullopt, "mine", true},
      {"a deletion the host took", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"a deletion, the host still has the file", std::nullopt, std::nullopt, "v1", "v1",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.write(path, "v1");
    folder.write("other.txt", "same");
    folder.list({entry_of(path, "v1"), entry_of("other.txt", "same")});
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    folder.events();
    if (c.sent) {
      folder.write(path, *c.sent);
    } else {
      fs::remove(folder.root() / path);
    }
    filesync_scan_and_send(folder.sync);
    ASSERT_EQ(folder.outgoing().size(), 1u);  // its last piece is out; the host never answers
    EXPECT_TRUE(folder.events().empty());     // not told sent: the host never took it

    folder.reconnect();
    if (c.after) folder.write(path, *c.after);
    std::vector<FileEntry> listed{entry_of("other.txt", "same")};
    if (c.host) listed.push_back(entry_of(path, *c.host));
    for (const auto& path_asked : requested(folder.list(listed, another_sharing))) {
      EXPECT_TRUE(folder.deliver(path_asked, *c.host).empty());
    }
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    if (c.final) {
      EXPECT_EQ(folder.read(path), *c.final);
    } else {
      EXPECT_FALSE(folder.exists(path));
    }
    EXPECT_EQ(folder.backup_of(path), c.backup.value_or(""));
    EXPECT_EQ(mentions(folder.notes(), path), c.noted);
    // What the host holds now is agreed: nothing goes up.
    filesync_scan_and_send(folder.sync);
    EXPECT_TRUE(folder.outgoing().empty());
  }
}

TEST(FileSyncResume, AnOfflineChangeTheHostAlsoChangesDuringTheFirstSyncIsNoted) {
  // a.txt is changed or deleted while the editor is away; the host still lists it as agreed, so
  // the change waits for the end of the first synchronisation, during which another editor's
  // change or deletion of it arrives.
  struct Case {
    const char* name;
    std::optional<std::string> offline;  ///< none: deleted here
    std::optional<std::string> host;     ///< none: deleted on the host
    std::string backup;
    std::string note;
  };
  const Case cases[] = {
      {"deleted here, changed on the host", std::nullopt, "new", "",
       "a.txt was deleted here and changed on the host; the host's copy is kept"},
      {"changed here, deleted on the host", "mine", std::nullopt, "mine",
       "a.txt was changed here and deleted on the host; yours is in the backup folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{"a.txt", "one"}, {"b.txt", "one"}});
    folder.reconnect();
    if (c.offline) {
      folder.write("a.txt", *c.offline);
    } else {
      fs::remove(folder.root() / "a.txt");
    }
    const auto asked = folder.list({entry_of("a.txt", "one"), entry_of("b.txt", "two")});
    ASSERT_EQ(requested(asked), std::vector<std::string>{"b.txt"});
    ASSERT_EQ(folder.sync.state, FileSyncState::InitialSync);
    filesync_handle_message(
        folder.sync,
        server::FileChanged{
            "a.txt", 3,
            c.host ? std::optional<FileEntry>(entry_of("a.txt", *c.host)) : std::nullopt});
    folder.deliver("b.txt", "two");
    if (c.host) folder.deliver("a.txt", *c.host);
    EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
    EXPECT_EQ(folder.exists("a.txt"), c.host.has_value());
    if (c.host) {
      EXPECT_EQ(folder.read("a.txt"), *c.host);
    }
    EXPECT_EQ(folder.backup_of("a.txt"), c.backup);
    EXPECT_EQ(folder.notes(), std::vector<std::string>{c.note});
  }
}

TEST(FileSyncResume, AFileMadeAndSentWhoseArrivalWasNotSeenIsKeptInTheBackup) {
  SyncFolder folder;
  folder.write("a.txt", "one");
  folder.list({entry_of("a.txt", "one")});
  folder.events();
  folder.write("new.txt", "made here");
  filesync_scan_and_send(folder.sync);
  ASSERT_EQ(uploads(folder.outgoing()), std::vector<std::string>{"new.txt"});
  folder.reconnect();
  // The host has no such file: the upload was lost, or someone deleted it since.
  EXPECT_TRUE(folder.list({entry_of("a.txt", "one")}, another_sharing).empty());
  EXPECT_FALSE(folder.exists("new.txt"));
  EXPECT_EQ(folder.backup_of("new.txt"), "made here");
  EXPECT_TRUE(mentions(folder.notes(), "new.txt"));
}

// A reconnection's first synchronisation still running (`slow.bin` not arrived yet) when the
// host changes `a.txt`, which the plan found unchanged here or changed on both sides, and the
// person saves it before the host's copy arrives.
struct SavedDuringResumeCase {
  const char* name;
  std::string at_plan;  ///< the local copy when the plan is made
  std::size_t notes;    ///< notes naming a.txt: one for each content of it that was replaced
};

TEST(FileSyncResume, AChangeSavedDuringTheFirstSyncAndReplacedIsNoted) {
  const SavedDuringResumeCase cases[] = {
      {"unchanged at the plan", "v1", 1},
      {"changed on both at the plan, saved again", "mine before", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.write("a.txt", "v1");
    folder.write("slow.bin", "s1");
    folder.list({entry_of("a.txt", "v1"), entry_of("slow.bin", "s1")});
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    folder.events();

    folder.reconnect();
    folder.write("a.txt", c.at_plan);
    const std::string host_first = c.at_plan == "v1" ? "v1" : "theirs before";
    folder.list({entry_of("a.txt", host_first), entry_of("slow.bin", "s2")});
    if (host_first != "v1") folder.deliver("a.txt", host_first);
    ASSERT_EQ(folder.sync.state, FileSyncState::InitialSync);
    folder.write("a.txt", "saved meanwhile");
    filesync_handle_message(folder.sync,
                            server::FileChanged{"a.txt", 3, entry_of("a.txt", "theirs")});
    folder.deliver("a.txt", "theirs");
    folder.deliver("slow.bin", "s2");
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    EXPECT_EQ(folder.read("a.txt"), "theirs");
    ASSERT_TRUE(folder.sync.backup_dir.has_value());
    const auto kept = tree_of(*folder.sync.backup_dir);
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(),
                            [](const auto& copy) { return copy.second == "saved meanwhile"; }));
    const auto notes = folder.notes();
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& note) { return mentions({note}, "a.txt"); }),
              static_cast<std::ptrdiff_t>(c.notes));
  }
}

TEST(FileSyncResume, AFileFolderSwapCrossingAHostChangeSettlesOnTheHostsSide) {
  // While away, this editor turns the folder lvl/ into a file lvl and the file cfg.txt into a
  // folder cfg.txt/. Where the host changed that folder or file meanwhile (a file added in lvl/,
  // cfg.txt edited), the host's side is kept: what of this editor's stands in its way goes to the
  // backup folder with a note, and the folder then matches the host's. Where nobody changed it,
  // the swap is this editor's change like any other and goes up without a word.
  struct Case {
    const char* name;
    bool host_changed;
  };
  for (const Case c : {Case{"changed on the host", true}, Case{"nobody else changed it", false}}) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{"lvl/a.gd", "a"}, {"cfg.txt", "one"}, {"other.txt", "same"}});
    folder.reconnect();
    fs::remove_all(folder.root() / "lvl");
    folder.write("lvl", "my level file");
    fs::remove(folder.root() / "cfg.txt");
    folder.write("cfg.txt/inside.txt", "my folder's file");
    std::map<std::string, std::string> host{
        {"lvl/a.gd", "a"}, {"cfg.txt", "one"}, {"other.txt", "same"}};
    if (c.host_changed) {
      host["lvl/bob_new.gd"] = "bob";
      host["cfg.txt"] = "bob's";
    }
    std::vector<FileEntry> listed;
    for (const auto& [path, content] : host) listed.push_back(entry_of(path, content));
    auto asked = requested(folder.list(listed));
    std::sort(asked.begin(), asked.end());
    for (const auto& path : asked) folder.deliver(path, host.at(path));
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    filesync_scan_and_send(folder.sync);
    const auto sent = folder.outgoing();
    auto notes = folder.notes();
    std::sort(notes.begin(), notes.end());
    if (c.host_changed) {
      EXPECT_EQ(asked, (std::vector<std::string>{"cfg.txt", "lvl/a.gd", "lvl/bob_new.gd"}));
      EXPECT_EQ(tree_of(folder.root()), host);
      EXPECT_EQ(folder.backup_of("lvl"), "my level file");
      EXPECT_EQ(folder.backup_of("cfg.txt/inside.txt"), "my folder's file");
      EXPECT_EQ(notes, (std::vector<std::string>{
                           "cfg.txt is a file on the host; the host's is kept and what your "
                           "folder held is in the backup folder",
                           "lvl is a folder on the host; the host's is kept and your file is in "
                           "the backup folder"}));
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(uploads(sent), (std::vector<std::string>{"cfg.txt/inside.txt", "lvl"}));
      EXPECT_EQ(deletions(sent), (std::vector<std::string>{"cfg.txt", "lvl/a.gd"}));
      EXPECT_TRUE(notes.empty());
      EXPECT_FALSE(folder.sync.backup_dir.has_value());
    }
  }
}

TEST(FileSyncResume, AHostFileArrivingWhereAFileOfThisEditorsStandsInItsFolderKeepsTheHosts) {
  // In step: the host announces files inside lvl/ and cfg.txt as a file, where this editor holds
  // a file lvl and a folder cfg.txt/ that the host never took. The host's side is kept; the local
  // ones go to the backup folder with a note.
  SyncFolder folder;
  folder.agree({{"other.txt", "same"}});
  folder.write("lvl", "my level file");
  folder.write("cfg.txt/inside.txt", "my folder's file");
  for (const auto& [path, content] :
       std::map<std::string, std::string>{{"lvl/bob_new.gd", "bob"}, {"cfg.txt", "bob's"}}) {
    const auto asked =
        filesync_handle_message(folder.sync, server::FileChanged{path, 2, entry_of(path, content)});
    ASSERT_EQ(requested(asked), std::vector<std::string>{path});
    folder.deliver(path, content);
  }
  EXPECT_EQ(tree_of(folder.root()),
            (std::map<std::string, std::string>{
                {"cfg.txt", "bob's"}, {"lvl/bob_new.gd", "bob"}, {"other.txt", "same"}}));
  EXPECT_EQ(folder.backup_of("lvl"), "my level file");
  EXPECT_EQ(folder.backup_of("cfg.txt/inside.txt"), "my folder's file");
  EXPECT_EQ(folder.notes().size(), 2u);
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
}

TEST(FileSyncResume, AConnectionThatNeverPlannedLeavesNoMemoryOfItsOwn) {
  SyncFolder folder;
  folder.write("stale.txt", "old");
  EXPECT_FALSE(filesync_memory(folder.sync).has_value());  // no list yet: nothing agreed
  // A first plan waiting for confirmation agreed on nothing either.
  for (int i = 0; i < 30; ++i) folder.write("f" + std::to_string(i) + ".txt", "local");
  folder.list({entry_of("host.txt", "h")});
  ASSERT_EQ(folder.sync.state, FileSyncState::WaitingForConfirm);
  EXPECT_FALSE(filesync_memory(folder.sync).has_value());
}

// A first synchronisation with one download outstanding, `planned.txt`, whose local copy exists.
struct FirstSyncCase {
  const char* name;
  std::function<void(SyncFolder&)> meanwhile;
};

TEST(FileSyncFirstSync, EndsWhateverTheHostChangesMeanwhile) {
  const FirstSyncCase cases[] = {
      {"the path is opened, then the host changes it",
       [](SyncFolder& f) {
         f.open->paths.insert("planned.txt");
         filesync_handle_message(
             f.sync, server::FileChanged{"planned.txt", 2, entry_of("planned.txt", "v3")});
       }},
      {"the host's new version equals the local copy",
       [](SyncFolder& f) {
         filesync_handle_message(
             f.sync, server::FileChanged{"planned.txt", 2, entry_of("planned.txt", "local")});
       }},
      {"the host deletes it",
       [](SyncFolder& f) {
         filesync_handle_message(f.sync, server::FileChanged{"planned.txt", 2, std::nullopt});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.write("planned.txt", "local");
    ASSERT_EQ(requested(folder.list({entry_of("planned.txt", "v2")})),
              std::vector<std::string>{"planned.txt"});
    c.meanwhile(folder);
    // Pieces of what the host had first are no longer taken.
    folder.deliver("planned.txt", "v2");
    EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
    bool synced = false;
    for (const auto& event : folder.events()) {
      synced = synced || std::holds_alternative<sync_event::Synced>(event);
    }
    EXPECT_TRUE(synced);
    EXPECT_NE(folder.read("planned.txt"), "v2");
  }
}

TEST(FileSyncFirstSync, AConfirmedPlanFetchesWhatTheHostHasNow) {
  SyncFolder folder;
  for (int i = 0; i < 30; ++i) folder.write("f" + std::to_string(i) + ".txt", "local");
  std::vector<FileEntry> host;
  for (int i = 0; i < 30; ++i) host.push_back(entry_of("f" + std::to_string(i) + ".txt", "host"));
  folder.list(host);
  ASSERT_EQ(folder.sync.state, FileSyncState::WaitingForConfirm);
  // While the question is up the host edits one planned file, deletes another and makes one.
  filesync_handle_message(folder.sync, server::FileChanged{"f0.txt", 2, entry_of("f0.txt", "new")});
  filesync_handle_message(folder.sync, server::FileChanged{"f1.txt", 2, std::nullopt});
  filesync_handle_message(folder.sync,
                          server::FileChanged{"made.txt", 2, entry_of("made.txt", "m")});
  const auto asked = filesync_confirm(folder.sync);
  EXPECT_EQ(requested(asked).size(), 30u);
  folder.deliver("f0.txt", "new");
  for (int i = 2; i < 30; ++i) folder.deliver("f" + std::to_string(i) + ".txt", "host");
  folder.deliver("made.txt", "m");
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  EXPECT_EQ(folder.read("f0.txt"), "new");
  EXPECT_EQ(folder.read("made.txt"), "m");
  EXPECT_FALSE(folder.exists("f1.txt"));  // the host deleted it: it doesn't go up again
}

TEST(FileSyncFirstSync, AnOpenFileSkippedByThePlanGoesUpOnlyOnceChanged) {
  SyncFolder folder;
  folder.write("scripts/open.gd", "stale");
  folder.open->paths.insert("scripts/open.gd");
  EXPECT_TRUE(folder.list({entry_of("scripts/open.gd", "newer")}).empty());
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());  // the stale copy isn't pushed over the host's
  folder.write("scripts/open.gd", "edited after the plan");
  filesync_scan_and_send(folder.sync);
  EXPECT_EQ(uploads(folder.outgoing()), std::vector<std::string>{"scripts/open.gd"});
}

TEST(FileSyncCrossing, TheAnswerToTheLatestRequestIsTakenWhateverItsVersion) {
  SyncFolder folder;
  folder.write("a.txt", "one");
  folder.list({entry_of("a.txt", "one")});
  // The host announces v1; by the time it answers, another upload made it v2.
  ASSERT_EQ(requested(filesync_handle_message(
                folder.sync, server::FileChanged{"a.txt", 2, entry_of("a.txt", "v1")})),
            std::vector<std::string>{"a.txt"});
  folder.deliver("a.txt", "v2");
  EXPECT_EQ(folder.read("a.txt"), "v2");
  EXPECT_TRUE(folder.sync.wanted.empty());
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
}

}  // namespace
}  // namespace velmora
