// The first synchronisation: the plan against the host's list, its confirmation, the host's own
// folder, and the paths a host may not make the client touch.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypto/secrets.hpp"
#include "files/session_place.hpp"
#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Builds a test path from a prefix and an index, for example `numbered("same/", 3)` gives
// "same/3.txt", so each index yields a distinct file.
std::string numbered(std::string_view prefix, int i) {
  return std::string(prefix) + std::to_string(i) + ".txt";
}

// A project and a host list: `same` files equal on both sides, `changed` files with other
// content on the host, `local_only` files the host lacks, `host_only` files only the host has.
struct Scenario {
  // All counts default to zero, so a brace list such as {10, 6, 5, 0} fills same, changed,
  // local_only and host_only in that order.
  int same = 0, changed = 0, local_only = 0, host_only = 0;

  // Writes the local side into `folder` and returns the host's list; local_only files never enter
  // that list and host_only files are never written locally. A changed file holds "mine" here but
  // "host's i" on the host, so their hashes differ.
  std::vector<FileEntry> lay_out(SyncFolder& folder) const {
    std::vector<FileEntry> host;
    for (int i = 0; i < same; ++i) {
      folder.write(numbered("same/", i), "same " + std::to_string(i));
      host.push_back(entry_of(numbered("same/", i), "same " + std::to_string(i)));
    }
    for (int i = 0; i < changed; ++i) {
      folder.write(numbered("changed/", i), "mine");
      host.push_back(entry_of(numbered("changed/", i), "host's " + std::to_string(i)));
    }
    for (int i = 0; i < local_only; ++i) folder.write(numbered("local/", i), "only here");
    for (int i = 0; i < host_only; ++i) {
      host.push_back(entry_of(numbered("new/", i), "new " + std::to_string(i)));
    }
    return host;
  }
};

TEST(FileSyncPlan, AsksForConfirmationOnlyWhenMuchWouldChange) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::optional<sync_event::Confirm> confirm;
  };
  // The cases pin the confirmation rule. 20 local files that would all change get no question,
  // while 21 with 11 changing do. Among 40 files, exactly 20 changing gets none and 21 does.
  // Confirm carries {changed, local_only, local total}, for example {6, 5, 21}. Host-only
  // downloads never count toward the threshold.
  const Case cases[] = {
      {"20 local files, all different: no question", {0, 10, 10, 0}, {}},
      {"21 local files, 11 would change", {10, 6, 5, 0}, sync_event::Confirm{6, 5, 21}},
      {"40 local files, exactly half would change", {20, 10, 10, 0}, {}},
      {"40 local files, 21 would change", {19, 11, 10, 0}, sync_event::Confirm{11, 10, 40}},
      {"downloads of new paths don't count", {21, 0, 0, 30}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so no state from one case leaks into the next.
    SyncFolder folder;
    const auto host = c.scenario.lay_out(folder);
    // A snapshot taken before listing, so the test can check that a plan awaiting confirmation
    // touched nothing on disk.
    const auto before = tree_of(folder.root());
    const auto asked = folder.list(host);
    // The paths the plan must download: changed files plus host-only ones. For {10, 6, 5, 0} that
    // is 6 + 0 = 6.
    const auto wanted_paths = c.scenario.changed + c.scenario.host_only;
    if (c.confirm) {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(folder.sync.state, FileSyncState::WaitingForConfirm);
      EXPECT_EQ(folder.events(), std::vector<FileSyncEvent>{*c.confirm});
      // While the question is up, local-only files are still there; removal waits for the
      // confirmation.
      EXPECT_EQ(tree_of(folder.root()), before);
      const auto confirmed = filesync_confirm(folder.sync);
      EXPECT_EQ(requested(confirmed).size(), static_cast<std::size_t>(wanted_paths));
      // After the first confirmation the state has moved on from WaitingForConfirm, so a repeat
      // returns no requests.
      EXPECT_TRUE(filesync_confirm(folder.sync).empty());  // a second confirmation does nothing
    } else {
      EXPECT_EQ(requested(asked).size(), static_cast<std::size_t>(wanted_paths));
    }
    // Downloads still outstanding keep the folder in InitialSync; with none it would already be
    // InStep.
    EXPECT_EQ(folder.sync.state,
              wanted_paths > 0 ? FileSyncState::InitialSync : FileSyncState::InStep);
    EXPECT_EQ(folder.sync.total, static_cast<std::uint64_t>(wanted_paths));
    // Whether or not a confirmation was needed, every local-only file ends up deleted and counted
    // in `removed`.
    for (int i = 0; i < c.scenario.local_only; ++i) {
      EXPECT_FALSE(folder.exists(numbered("local/", i)));
    }
    EXPECT_EQ(folder.sync.removed, static_cast<std::uint64_t>(c.scenario.local_only));
    // Only the paths already equal on both sides are known at this point; changed and new ones
    // become known when their content arrives.
    EXPECT_EQ(folder.sync.known.size(), static_cast<std::size_t>(c.scenario.same));
  }
}

TEST(FileSyncPlan, ANothingToDoPlanIsSyncedAtOnce) {
  SyncFolder folder;
  folder.write("a.txt", "a");
  EXPECT_TRUE(folder.list({entry_of("a.txt", "a")}).empty());
  // Nothing is fetched or removed, so progress is all zeros and Synced carries no backup folder.
  EXPECT_EQ(folder.events(), (std::vector<FileSyncEvent>{sync_event::Progress{0, 0, 0},
                                                         sync_event::Synced{0, 0, {}}}));
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  // A second list is ignored.
  EXPECT_TRUE(folder.list({entry_of("b.txt", "b")}).empty());
  EXPECT_FALSE(folder.sync.host_files.contains("b.txt"));
}

TEST(FileSyncPlan, ConfirmationOutsideItsStateDoesNothing) {
  SyncFolder folder;
  // Confirming before any list has arrived leaves the state at WaitingForList and emits no events.
  EXPECT_TRUE(filesync_confirm(folder.sync).empty());
  EXPECT_EQ(folder.sync.state, FileSyncState::WaitingForList);
  EXPECT_TRUE(folder.events().empty());
}

TEST(FileSyncPlan, OpenFilesAreNeitherFetchedNorRemoved) {
  SyncFolder folder;
  folder.write("open_local.gd", "mine");
  folder.write("gone.gd", "mine");
  // open_local.gd is open and missing from the host's list, so it must survive. open_new.gd is
  // open and only on the host, so it must not be fetched. gone.gd is neither open nor listed, so
  // it is removed.
  set_path_open(*folder.open, "open_local.gd", true);
  set_path_open(*folder.open, "open_new.gd", true);
  const auto asked = folder.list({entry_of("open_new.gd", "x"), entry_of("b.gd", "b")});
  EXPECT_EQ(requested(asked), std::vector<std::string>{"b.gd"});
  // `done` is already 1 before any content is delivered.
  EXPECT_EQ(folder.sync.done, 1u);
  EXPECT_EQ(folder.read("open_local.gd"), "mine");
  EXPECT_FALSE(folder.exists("gone.gd"));
  EXPECT_EQ(folder.sync.removed, 1u);
}

TEST(FileSyncPlan, RemovalsAreBackedUpUnderOneStamp) {
  SyncFolder folder;
  folder.write("a.txt", "a");
  folder.write("dir/b.txt", "b");
  // An empty host list makes every local file a removal.
  folder.list({});
  ASSERT_TRUE(folder.sync.backup_dir);
  // Each removal is copied under one stamped folder inside .velmora_backup, with the paths below
  // it kept.
  EXPECT_EQ(folder.sync.backup_dir->parent_path(), folder.root() / ".velmora_backup");
  EXPECT_EQ(tree_of(*folder.sync.backup_dir),
            (std::map<std::string, std::string>{{"a.txt", "a"}, {"dir/b.txt", "b"}}));
  EXPECT_FALSE(folder.exists("dir"));  // emptied folders go too
  auto events = folder.events();
  ASSERT_FALSE(events.empty());
  // Synced is the second-to-last event and names the backup folder; the last event, Changed, lists
  // every removed path.
  EXPECT_EQ(events[events.size() - 2],
            FileSyncEvent(sync_event::Synced{0, 2, folder.sync.backup_dir}));
  EXPECT_EQ(events.back(), FileSyncEvent(sync_event::Changed{{"a.txt", "dir/b.txt"}}));
}

// The marker alone holds in a copy of the host's folder too: the place beside it must name this
// folder on this computer now. An older host writes no place; its marker counts only on a
// connection to this computer, so a copy handed to another computer syncs.
TEST(FileSyncPlan, TheHostsOwnFolderIsRecognisedByItsMarkerAndPlace) {
  const Token16 tag = random_bytes_16();
  const std::string hex = to_hex(tag);
  std::string upper = hex;
  // An upper-case copy of the marker, used to show the comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TempDir host_folder;  // the folder a copy was taken from
  // The place file a host of the run `session` on this computer writes for `root`.
  auto place_of = [](const fs::path& root, const Token16& session) {
    // Builds the text of the place file that a host with this session tag, running on this
    // computer, writes for `root`.
    return session_place_text(current_session_place(root, session).value());
  };
  using Place = std::function<std::optional<std::string>(const fs::path& root)>;
  // No place file at all, as an older host leaves.
  const Place no_place = [](const fs::path&) { return std::nullopt; };
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    Place place;
    bool from_this_computer;
    bool same;
  };
  // Read from the cases: the marker must equal the tag's hex exactly once surrounding white space
  // is trimmed. Without a usable place, it counts only when the host is on this computer. A place
  // naming this folder in this run counts from anywhere. A place naming the source folder, or
  // another boot, rules the folder out. A place from another session or a damaged one counts only
  // as the bare marker.
  const Case cases[] = {
      {"an older host's marker, on this computer", hex, no_place, true, true},
      {"with white space and a line break around it", " \t" + hex + "\r\n", no_place, true, true},
      {"an older host's marker, from another computer", hex, no_place, false, false},
      {"upper case", upper, no_place, true, false},
      {"another tag", std::string(32, '0'), no_place, true, false},
      {"missing", std::nullopt, no_place, true, false},
      {"not UTF-8", hex + "\xFF", no_place, true, false},
      {"the place of this folder, whatever the way to the host", hex,
       [&](const fs::path& root) { return place_of(root, tag); }, false, true},
      {"the place of the folder it was copied from, on this computer", hex,
       [&](const fs::path&) { return place_of(host_folder.path(), tag); }, true, false},
      {"the place of this folder in another run of the system", hex,
       [&](const fs::path& root) {
         SessionPlace place = current_session_place(root, tag).value();
         // Only the boot field changes, so the place names this folder but in a different run of
         // the system.
         place.boot = "another-boot";
         return session_place_text(place);
       },
       true, false},
      {"a place left by another session, on this computer", hex,
       [&](const fs::path& root) { return place_of(root, random_bytes_16()); }, true, true},
      {"a place left by another session, from another computer", hex,
       [&](const fs::path& root) { return place_of(root, random_bytes_16()); }, false, false},
      {"a damaged place, from another computer", hex,
       [](const fs::path&) { return std::string("x 1 2"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.sync.host_on_this_computer = c.from_this_computer;
    folder.write("local.txt", "mine");
    if (c.marker) folder.write(".godot/velmora_session", *c.marker);
    // The marker and the place live side by side under .godot.
    if (auto place = c.place(folder.root())) folder.write(".godot/velmora_session_folder", *place);
    const auto asked = folder.list({entry_of("a.txt", "a")}, tag);
    if (c.same) {
      // Recognised as the host's own folder: nothing is asked for and nothing is deleted, and the
      // host's hash is recorded as known.
      EXPECT_EQ(folder.sync.state, FileSyncState::SameFolder);
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(folder.sync.known.at("a.txt"), hash_of("a"));
      EXPECT_EQ(folder.events(), std::vector<FileSyncEvent>{sync_event::SameFolder{}});
      EXPECT_TRUE(folder.exists("local.txt"));
      // Later host changes only tell the editor to reload.
      filesync_handle_message(folder.sync, server::FileChanged{"a.txt", 0, entry_of("a.txt", "b")});
      EXPECT_EQ(folder.events(), std::vector<FileSyncEvent>{sync_event::Changed{{"a.txt"}}});
      EXPECT_TRUE(folder.outgoing().empty());
    } else {
      // Otherwise this is an ordinary first sync: a.txt is fetched and the unlisted local.txt is
      // removed.
      EXPECT_EQ(requested(asked), std::vector<std::string>{"a.txt"});
      EXPECT_FALSE(folder.exists("local.txt"));
    }
  }
}

// A copy of the host's folder, hidden folders and all, beside it on the same computer: the copy
// syncs both ways while the host's folder itself stays the same folder.
TEST(FileSyncPlan, ACopyOfTheHostsFolderOnThisComputerSyncsLikeAnyFolder) {
  const Token16 tag = random_bytes_16();
  SyncFolder host;
  host.sync.host_on_this_computer = true;
  host.write("level.txt", "level");
  host.write(".godot/velmora_session", to_hex(tag));
  host.write(".godot/velmora_session_folder",
             session_place_text(current_session_place(host.root(), tag).value()));
  SyncFolder copy;
  copy.sync.host_on_this_computer = true;
  // The copy takes the .godot marker and place too, but that place still names the host's root, so
  // it does not match the copy.
  fs::copy(host.root(), copy.root(), fs::copy_options::recursive);
  const std::vector<FileEntry> listed = {entry_of("level.txt", "level"), entry_of("new.txt", "n")};
  EXPECT_TRUE(host.list(listed, tag).empty());
  EXPECT_EQ(host.sync.state, FileSyncState::SameFolder);
  // In the copy only new.txt differs, so it alone is requested; level.txt already matches.
  EXPECT_EQ(requested(copy.list(listed, tag)), std::vector<std::string>{"new.txt"});
  copy.deliver("new.txt", "n");
  EXPECT_EQ(copy.sync.state, FileSyncState::InStep);
  EXPECT_EQ(copy.read("new.txt"), "n");
  // Its own changes go up.
  copy.write("level.txt", "edited in the copy");
  // The copy is InStep, so a rescan uploads its own edit as one outgoing message.
  filesync_scan_and_send(copy.sync);
  EXPECT_EQ(copy.outgoing().size(), 1u);
}

TEST(FileSyncPlan, TheScanLeavesOutHiddenAndOversizedFiles) {
  SyncFolder folder;
  folder.write(".hidden.txt", "h");
  folder.write(".godot/settings.cfg", "g");
  folder.write("dir/.inner/x.txt", "x");
  folder.write("addons/velmora/plugin.gd", "p");
  folder.write("notes.tmp", "t");
  folder.write("small.txt", "s");
  { std::ofstream big(folder.root() / "big.bin", std::ios::binary); }
  // `resize_file` extends the file without writing data, so a file just over the limit is cheap to
  // make.
  fs::resize_file(folder.root() / "big.bin", max_shared_file_bytes + 1);  // sparse
  { std::ofstream limit(folder.root() / "limit.bin", std::ios::binary); }
  // Exactly at the limit is still shared; the limit is inclusive.
  fs::resize_file(folder.root() / "limit.bin", max_shared_file_bytes);
  const auto scan = scan_project_files(folder.sync);
  std::vector<std::string> paths;
  for (const auto& [path, local] : scan) paths.push_back(path);
  // Dot files, anything under a dot folder at any depth, the addons/velmora plugin and .tmp files
  // are all left out silently.
  EXPECT_EQ(paths, (std::vector<std::string>{"limit.bin", "small.txt"}));
  // Only the file a person would expect shared is named.
  EXPECT_EQ(folder.notes(),
            std::vector<std::string>{"big.bin can't be shared: it is larger than 512 MiB"});
}

TEST(FileSyncPlan, EachFileThatCantBeSharedIsNamedOnceWithWhy) {
  SyncFolder folder;
  folder.write("good.txt", "g");
  folder.write("a\tb.txt", "x");
  folder.write("notes:v2.txt", "x");
  folder.write("bad\xff.txt", "x");
  // A folder the path rules refuse is named, not each file in it.
  folder.write("a:folder/x.txt", "x");
  folder.write("a:folder/y\tz.txt", "x");
  folder.list({entry_of("good.txt", "g")});
  // Told before the first synchronisation says it is done.
  std::vector<std::string> notes;
  // Only notes emitted before the first Synced event are collected; their order is not fixed,
  // hence the sort.
  for (const auto& event : folder.events()) {
    if (const auto* note = std::get_if<sync_event::Note>(&event)) notes.push_back(note->message);
    if (std::holds_alternative<sync_event::Synced>(event)) break;
  }
  std::sort(notes.begin(), notes.end());
  // The control character is shown as \x09 and the bad byte as \xFF. The refused folder a:folder
  // is named once, while its files are not named.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "a:folder can't be shared: its name holds one of \\ : * ? \" < > |, "
                       "which Windows doesn't allow",
                       "a\\x09b.txt can't be shared: its name holds a control character",
                       "bad\\xFF.txt can't be shared: its name isn't valid UTF-8",
                       "notes:v2.txt can't be shared: its name holds one of \\ : * ? \" < > |, "
                       "which Windows doesn't allow",
                   }));
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  // Not again at each rescan; a new one is named once, and so is one that comes back.
  folder.sync.quiet = std::chrono::milliseconds(0);
  filesync_scan_and_send(folder.sync);
  // Paths already named are not named again on a later scan.
  EXPECT_TRUE(folder.notes().empty());
  folder.write("dir/CON.txt", "x");
  fs::remove(folder.root() / "notes:v2.txt");
  // Two scans, yet dir/CON.txt is named once. Removing notes:v2.txt lets it be named again when it
  // returns, which gives the single note below.
  filesync_scan_and_send(folder.sync);
  filesync_scan_and_send(folder.sync);
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"dir/CON.txt can't be shared: its name is "
                                                     "reserved for a device on Windows"});
  folder.write("notes:v2.txt", "back");
  filesync_scan_and_send(folder.sync);
  EXPECT_EQ(folder.notes().size(), 1u);
  // None of them goes up.
  EXPECT_TRUE(folder.outgoing().empty());
}

TEST(FileSyncPlan, HostPathsOutsideTheRulesAreSkipped) {
  SyncFolder folder;
  folder.write("addons/velmora/p.gd", "the plugin");
  // A name beside the project folder that nothing else uses.
  const std::string beside = folder.root().filename().string() + "-escaped";
  const std::vector<FileEntry> host = {
      entry_of("../" + beside, "evil"),
      entry_of("/abs", "evil"),
      entry_of("a/../../" + beside, "evil"),
      entry_of("addons/velmora/p.gd", "evil"),
      entry_of(".godot/x.cfg", "evil"),
      entry_of("ok.txt", "fine"),
      entry_of("C:/x", "evil"),
      entry_of("dir\\x", "evil"),
  };
  const auto asked = folder.list(host);
  EXPECT_EQ(requested(asked), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(folder.sync.host_files.size(), 1u);
  // Seven of the eight entries are refused: parent steps, absolute and drive paths, backslashes,
  // the plugin folder and .godot. One note counts them and names the first in list order.
  EXPECT_EQ(
      folder.notes(),
      std::vector<std::string>{"skipped 7 paths this project doesn't share, such as ../" + beside});
  EXPECT_EQ(folder.read("addons/velmora/p.gd"), "the plugin");

  // Pieces and changes for those paths write nothing either.
  for (const std::string& bad : {"../" + beside, std::string("/abs"),
                                 std::string("addons/velmora/p.gd"), std::string(".godot/x.cfg")}) {
    SCOPED_TRACE(bad);
    // Delivering content for a refused path writes nothing and requests nothing.
    EXPECT_TRUE(folder.deliver(bad, "evil").empty());
    const auto changed =
        filesync_handle_message(folder.sync, server::FileChanged{bad, 0, entry_of(bad, "evil")});
    EXPECT_TRUE(changed.empty());
    filesync_handle_message(folder.sync, server::FileChanged{bad, 0, std::nullopt});
    // Each refused path gives two new notes across its delivery and its two change messages.
    EXPECT_EQ(folder.notes().size(), 2u);
  }
  EXPECT_EQ(folder.read("addons/velmora/p.gd"), "the plugin");
  // Checks that none of the refused paths reached the disk, inside or outside the project.
  EXPECT_FALSE(fs::exists(folder.root().parent_path() / beside));
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_FALSE(fs::exists(folder.root() / ".godot" / "x.cfg"));
}

}  // namespace
}  // namespace velmora
