// Host changes that fail to land here (no room, a folder that can't be made, a backup that can't
// be written) are tried again with back-off until they land or the host moves on; meanwhile a
// change of the local copy never goes up over the host's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "support/file_sync_fixture.hpp"
#include "support/full_disk.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A folder in step with a host that lists `files` (name -> content), each already local, whose
// failed changes wait 10 s before the first try again, then 20 s and 40 s at most.
void bring_in_step(SyncFolder& folder, const std::map<std::string, std::string>& files) {
  folder.sync.retry_delays = RetryDelays{10s, 40s};
  std::vector<FileEntry> host;
  for (const auto& [path, content] : files) {
    folder.write(path, content);
    host.push_back(entry_of(path, content));
  }
  folder.list(host);
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  folder.events();
}

// What keeps the host's change from landing: the project folder's disk is full, or the folder
// where downloads are written, or the backup folder, can't be made.
struct Blocker {
  const char* name;
  const char* folder;  // what fails: ".godot" (downloads) or ".velmora_backup"
  bool full_disk;      // otherwise a file stands where the folder goes
  const char* error;
};

constexpr Blocker no_room_to_download{"no room to download", ".godot", true,
                                      "No space left on device"};
constexpr Blocker no_download_folder{"no download folder", ".godot", false, "Not a directory"};
constexpr Blocker no_backup_folder{"no backup folder", ".velmora_backup", false, "Not a directory"};

// A blocker over a project folder: made before any file is written (a full disk holds the whole
// folder), in place from `start`, gone from `end` (room made, the file in the folder's place
// deleted).
struct Blocked {
  Blocked(SyncFolder& folder, const Blocker& blocker) : folder_(folder), blocker_(blocker) {
    available = !blocker.full_disk || disk_.mount(folder.root(), 256);
  }
  void start() {
    if (blocker_.full_disk) {
      EXPECT_TRUE(disk_.fill());
      return;
    }
    fs::remove_all(folder_.root() / blocker_.folder);
    folder_.write(blocker_.folder, "not a folder");
  }
  void end() {
    if (blocker_.full_disk) {
      disk_.make_room();
    } else {
      fs::remove(folder_.root() / blocker_.folder);
    }
  }
  bool available = false;

 private:
  SyncFolder& folder_;
  const Blocker& blocker_;
  FullDisk disk_;
};

// The failure note of a blocker for `path`.
std::string failure_note(const Blocker& blocker, const std::string& path) {
  if (std::string_view(blocker.folder) == ".godot") {
    return fmt::format("couldn't save {}: {}", path, blocker.error);
  }
  return fmt::format("couldn't back up {}: {}; your copy was left as it is", path, blocker.error);
}

// The messages a rescan queues now (uploads and deletions), with the quiet period off.
std::vector<ClientMessage> sent_now(SyncFolder& folder) {
  folder.sync.quiet = 0ms;
  auto asked = filesync_scan_and_send(folder.sync);
  auto out = folder.outgoing();
  out.insert(out.end(), asked.begin(), asked.end());
  return out;
}

// Whether the backup folder holds `content` at `rel` under some stamp.
bool backup_holds(const SyncFolder& folder, const std::string& rel, const std::string& content) {
  std::error_code ignored;
  for (const auto& stamp : fs::directory_iterator(folder.root() / ".velmora_backup", ignored)) {
    if (fs::is_regular_file(stamp.path() / rel, ignored) && tree_of(stamp.path())[rel] == content) {
      return true;
    }
  }
  return false;
}

// One way a host change fails to land, and what it leaves once it does.
struct Failure {
  const char* name;
  const Blocker& blocker;
  std::optional<std::string> local;  // a change made here before the host's arrives
  std::optional<std::string> host;   // the host's change: its new content, or none (deleted)
  std::vector<std::string> notes_once_landed;
};

std::vector<Failure> failures() {
  const std::string replaced =
      "a.txt was changed here and on the host; the host's copy is kept and yours is in the "
      "backup folder";
  const std::string deleted =
      "a.txt was changed here and deleted on the host; yours is in the backup folder";
  return {
      {"a host change of an agreed copy", no_room_to_download, std::nullopt, "v2", {}},
      {"a host change of an agreed copy", no_download_folder, std::nullopt, "v2", {}},
      {"a host change of a copy changed here", no_room_to_download, "mine", "v2", {replaced}},
      {"a host change of a copy changed here", no_backup_folder, "mine", "v2", {replaced}},
      {"a host deletion of a copy changed here", no_backup_folder, "mine", std::nullopt, {deleted}},
  };
}

// Plays the host's change, and its download when the host still has the file; gives what
// FileSync asked.
std::vector<ClientMessage> host_changes(SyncFolder& folder, const Failure& failure) {
  if (!failure.host) {
    return filesync_handle_message(folder.sync, server::FileChanged{"a.txt", 2, std::nullopt});
  }
  auto asked = filesync_handle_message(
      folder.sync, server::FileChanged{"a.txt", 2, entry_of("a.txt", *failure.host)});
  EXPECT_EQ(requested(asked), std::vector<std::string>{"a.txt"});
  return folder.deliver("a.txt", *failure.host);
}

// Runs the tries that are due at `now`: the host's copy is sent for each request.
void retry_at(SyncFolder& folder, const Failure& failure, Clock::time_point now) {
  const auto asked = filesync_retry_missed(folder.sync, now);
  if (!failure.host) {
    EXPECT_TRUE(asked.empty());
    return;
  }
  ASSERT_EQ(requested(asked), std::vector<std::string>{"a.txt"});
  folder.deliver("a.txt", *failure.host);
}

TEST(FileSyncRetry, AChangeThatFailedToLandIsTriedAgainWithBackOffUntilItLands) {
  for (const auto& failure : failures()) {
    SCOPED_TRACE(std::string(failure.name) + ", " + failure.blocker.name);
    SyncFolder folder;
    Blocked blocked(folder, failure.blocker);
    if (!blocked.available) {
      std::printf("skipped \"%s\": this process can't mount a file system\n", failure.blocker.name);
      continue;
    }
    bring_in_step(folder, {{"a.txt", "v1"}});
    if (failure.local) folder.write("a.txt", *failure.local);
    blocked.start();
    const std::string before = folder.read("a.txt");
    auto start = Clock::now();
    EXPECT_TRUE(host_changes(folder, failure).empty());
    auto end = Clock::now();
    EXPECT_EQ(folder.notes(), std::vector<std::string>{failure_note(failure.blocker, "a.txt")});
    EXPECT_EQ(folder.read("a.txt"), before);
    // Tried again after 10 s, then after 20 s and 40 s, and every 40 s after that; a try that
    // fails as the first did says nothing more.
    for (const auto wait : {10s, 20s, 40s, 40s}) {
      SCOPED_TRACE(wait.count());
      EXPECT_TRUE(filesync_retry_missed(folder.sync, start + wait - 1ms).empty());
      start = Clock::now();
      retry_at(folder, failure, end + wait);
      end = Clock::now();
      EXPECT_TRUE(folder.notes().empty());
      EXPECT_EQ(folder.read("a.txt"), before);
      // Nothing of it goes up meanwhile.
      EXPECT_TRUE(sent_now(folder).empty());
    }
    blocked.end();
    retry_at(folder, failure, end + 40s);
    EXPECT_EQ(folder.notes(), failure.notes_once_landed);
    if (failure.host) {
      EXPECT_EQ(folder.read("a.txt"), *failure.host);
    } else {
      EXPECT_FALSE(folder.exists("a.txt"));
    }
    if (failure.local) {
      EXPECT_TRUE(backup_holds(folder, "a.txt", *failure.local));
    }
    // Landed: nothing more is tried, nothing goes up.
    EXPECT_TRUE(filesync_retry_missed(folder.sync, end + 1h).empty());
    EXPECT_TRUE(sent_now(folder).empty());
    EXPECT_TRUE(folder.temp_files().empty());
  }
}

TEST(FileSyncRetry, AChangeMadeHereWhileTheHostsChangeIsMissingIsKeptBackAndBackedUp) {
  // Before the host's change lands, the person changes the local copy (or makes one where the
  // host's new file should have come): the change doesn't go up over the host's. The host's
  // change is tried at once, which tells again why it fails; once it lands, the person's change
  // is in the backup folder, with a note.
  struct Case {
    const char* name;
    std::map<std::string, std::string> agreed;
    std::optional<std::string> host;
    const char* landed_note;
  };
  const Case cases[] = {
      {"the host changed the file",
       {{"a.txt", "v1"}},
       "v2",
       "a.txt was changed here and on the host; the host's copy is kept and yours is in the "
       "backup folder"},
      {"the host made the file",
       {{"b.txt", "b"}},
       "v2",
       "a.txt was changed here and on the host; the host's copy is kept and yours is in the "
       "backup folder"},
      {"the host deleted the file",
       {{"a.txt", "v1"}},
       std::nullopt,
       "a.txt was changed here and deleted on the host; yours is in the backup folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    bring_in_step(folder, c.agreed);
    // A host deletion needs a backup to fail: only a copy changed here is backed up.
    const Blocker& blocker = c.host ? no_download_folder : no_backup_folder;
    if (!c.host) folder.write("a.txt", "changed before the deletion");
    Blocked blocked(folder, blocker);
    blocked.start();
    const Failure failure{c.name, blocker, std::nullopt, c.host, {}};
    host_changes(folder, failure);
    EXPECT_EQ(folder.notes(), std::vector<std::string>{failure_note(blocker, "a.txt")});
    folder.write("a.txt", "edited while it was missing");
    EXPECT_TRUE(sent_now(folder).empty()) << "the change went up over the host's";
    // Tried at once, and told again: the failure now keeps this change from going up.
    retry_at(folder, failure, Clock::now());
    EXPECT_EQ(folder.notes(), std::vector<std::string>{failure_note(blocker, "a.txt")});
    EXPECT_TRUE(sent_now(folder).empty());
    EXPECT_TRUE(folder.notes().empty());
    blocked.end();
    retry_at(folder, failure, Clock::now() + 1h);
    EXPECT_EQ(folder.notes(), std::vector<std::string>{c.landed_note});
    EXPECT_TRUE(backup_holds(folder, "a.txt", "edited while it was missing"));
    if (c.host) {
      EXPECT_EQ(folder.read("a.txt"), *c.host);
    } else {
      EXPECT_FALSE(folder.exists("a.txt"));
    }
    EXPECT_TRUE(sent_now(folder).empty());
  }
}

// Checks that the first synchronisation has ended, telling `note` alone and of no backup folder.
void expect_first_sync_told_only(SyncFolder& folder, const std::string& note) {
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  std::vector<std::string> notes;
  std::optional<sync_event::Synced> synced;
  for (const auto& event : folder.events()) {
    if (const auto* told = std::get_if<sync_event::Note>(&event)) notes.push_back(told->message);
    if (const auto* end = std::get_if<sync_event::Synced>(&event)) synced = *end;
  }
  EXPECT_EQ(notes, std::vector<std::string>{note});
  ASSERT_TRUE(synced.has_value());
  EXPECT_FALSE(synced->backup.has_value());
}

TEST(FileSyncRetry, TheFirstSyncEndsWithoutAFailedDownloadWhichLandsOnceInStep) {
  SyncFolder folder;
  folder.sync.retry_delays = RetryDelays{10s, 40s};
  folder.write("a.txt", "an older copy");
  Blocked blocked(folder, no_download_folder);
  blocked.start();
  folder.list({entry_of("a.txt", "v2"), entry_of("b.txt", "b")});
  folder.deliver("a.txt", "v2");
  // Nothing is tried again before the first synchronisation ends.
  EXPECT_TRUE(filesync_retry_missed(folder.sync, Clock::now() + 1h).empty());
  blocked.end();
  folder.deliver("b.txt", "b");
  expect_first_sync_told_only(folder, "couldn't save a.txt: Not a directory");
  // The older copy isn't the host's: it doesn't go up, and the download comes again.
  EXPECT_TRUE(sent_now(folder).empty());
  const Failure failure{"", no_download_folder, std::nullopt, "v2", {}};
  retry_at(folder, failure, Clock::now() + 10s);
  EXPECT_EQ(folder.read("a.txt"), "v2");
  // The end of the first synchronisation told of no backup of it: it is in the backup folder,
  // with a note of its own.
  EXPECT_TRUE(backup_holds(folder, "a.txt", "an older copy"));
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"a.txt was changed here and on the host; the "
                                                     "host's copy is kept and yours is in the "
                                                     "backup folder"});
}

TEST(FileSyncRetry, ALocalFileTheFirstSyncCouldntRemoveIsToldWhenItGoesOnceInStep) {
  SyncFolder folder;
  folder.sync.retry_delays = RetryDelays{10s, 40s};
  folder.write("mine.txt", "made here");
  Blocked blocked(folder, no_backup_folder);
  blocked.start();
  folder.list({entry_of("b.txt", "b")});
  folder.deliver("b.txt", "b");
  expect_first_sync_told_only(folder, failure_note(no_backup_folder, "mine.txt"));
  EXPECT_EQ(folder.read("mine.txt"), "made here");
  blocked.end();
  EXPECT_TRUE(filesync_retry_missed(folder.sync, Clock::now() + 10s).empty());
  // Told it was left as it is, and told of no backup as the first synchronisation ended: its
  // removal now is told.
  EXPECT_FALSE(folder.exists("mine.txt"));
  EXPECT_TRUE(backup_holds(folder, "mine.txt", "made here"));
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"mine.txt was changed here and deleted on the "
                                                     "host; yours is in the backup folder"});
}

TEST(FileSyncRetry, ADeletionMadeBeforeTheHostsChangeFailedToLandDoesNotGoOverIt) {
  // The person deletes the copy while the host's change of it is on its way, and that change
  // fails to land: the deletion was made without it, as when it lands at once, so it never goes
  // up and delete the host's change for everyone. The change comes once it can, with a note.
  SyncFolder folder;
  bring_in_step(folder, {{"a.txt", "v1"}, {"b.txt", "b"}});
  Blocked blocked(folder, no_download_folder);
  blocked.start();
  const Failure failure{"", no_download_folder, std::nullopt, "v2", {}};
  EXPECT_EQ(requested(filesync_handle_message(
                folder.sync, server::FileChanged{"a.txt", 2, entry_of("a.txt", "v2")})),
            std::vector<std::string>{"a.txt"});
  fs::remove(folder.root() / "a.txt");
  folder.deliver("a.txt", "v2");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{failure_note(no_download_folder, "a.txt")});
  EXPECT_TRUE(sent_now(folder).empty()) << "the deletion went up over the host's change";
  blocked.end();
  retry_at(folder, failure, Clock::now() + 10s);
  EXPECT_EQ(folder.read("a.txt"), "v2");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"a.txt was deleted here and changed on the "
                                                     "host; the host's copy is kept"});
  EXPECT_TRUE(sent_now(folder).empty());
}

TEST(FileSyncRetry, AHostChangeOverADeletionIsToldOnceItIsInPlace) {
  // The copy's folder was replaced by a file here before the host's change of the copy arrived,
  // and no backup of that file can be made: the change can't be put in place. That it is kept
  // over the deletion is told once it is, not at each try before.
  SyncFolder folder;
  bring_in_step(folder, {{"d/a.txt", "v1"}, {"b.txt", "b"}});
  Blocked blocked(folder, no_backup_folder);
  blocked.start();
  fs::remove_all(folder.root() / "d");
  folder.write("d", "a file where the folder was");
  EXPECT_EQ(requested(filesync_handle_message(
                folder.sync, server::FileChanged{"d/a.txt", 2, entry_of("d/a.txt", "v2")})),
            std::vector<std::string>{"d/a.txt"});
  folder.deliver("d/a.txt", "v2");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"couldn't replace d/a.txt: Not a directory"});
  for (const auto wait : {10s, 30s}) {
    SCOPED_TRACE(wait.count());
    const auto asked = filesync_retry_missed(folder.sync, Clock::now() + wait);
    ASSERT_EQ(requested(asked), std::vector<std::string>{"d/a.txt"});
    folder.deliver("d/a.txt", "v2");
    EXPECT_TRUE(folder.notes().empty());
  }
  fs::remove(folder.root() / "d");
  const auto asked = filesync_retry_missed(folder.sync, Clock::now() + 1h);
  ASSERT_EQ(requested(asked), std::vector<std::string>{"d/a.txt"});
  folder.deliver("d/a.txt", "v2");
  EXPECT_EQ(folder.read("d/a.txt"), "v2");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"d/a.txt was deleted here and changed on the "
                                                     "host; the host's copy is kept"});
}

TEST(FileSyncRetry, AReconnectionsPlanTellsOfABackupOnlyOnceItIsMade) {
  // While the connection was down, a.txt was changed here and on the host, and b.txt changed here
  // and deleted there: the plan backs both local copies up. Its note of each comes once the copy
  // is in the backup folder; where no backup can be made, the copy stays, the note says so
  // instead, and the plan's note comes with the try that makes the backup.
  const std::vector<std::string> backed_up = {
      "a.txt was changed here and on the host; the host's copy is kept and yours is in the "
      "backup folder",
      "b.txt was changed here and deleted on the host; yours is in the backup folder"};
  const std::vector<std::string> left = {
      "couldn't back up a.txt: Not a directory; your copy was left as it is",
      "couldn't back up b.txt: Not a directory; your copy was left as it is"};
  auto sorted_notes = [](SyncFolder& folder) {
    auto notes = folder.notes();
    std::sort(notes.begin(), notes.end());
    return notes;
  };
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "no backup folder at first" : "a backup folder");
    SyncFolder folder;
    bring_in_step(folder, {{"a.txt", "agreed"}, {"b.txt", "agreed"}, {"same.txt", "same"}});
    folder.reconnect();
    folder.sync.retry_delays = RetryDelays{10s, 40s};
    folder.write("a.txt", "mine a");
    folder.write("b.txt", "mine b");
    if (blocked) folder.write(".velmora_backup", "not a folder");
    const auto asked = folder.list({entry_of("a.txt", "theirs"), entry_of("same.txt", "same")});
    ASSERT_EQ(requested(asked), std::vector<std::string>{"a.txt"});
    folder.deliver("a.txt", "theirs");
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    if (blocked) {
      EXPECT_EQ(sorted_notes(folder), left);
      EXPECT_EQ(folder.read("a.txt"), "mine a");
      EXPECT_EQ(folder.read("b.txt"), "mine b");
      fs::remove(folder.root() / ".velmora_backup");
      const auto again = filesync_retry_missed(folder.sync, Clock::now() + 1h);
      ASSERT_EQ(requested(again), std::vector<std::string>{"a.txt"});
      folder.deliver("a.txt", "theirs");
    }
    EXPECT_EQ(sorted_notes(folder), backed_up);
    EXPECT_EQ(folder.read("a.txt"), "theirs");
    EXPECT_FALSE(folder.exists("b.txt"));
    EXPECT_EQ(folder.backup_of("a.txt"), "mine a");
    EXPECT_EQ(folder.backup_of("b.txt"), "mine b");
  }
}

TEST(FileSyncRetry, ANewChangeOnTheHostTakesThePlaceOfTheOneThatFailed) {
  SyncFolder folder;
  bring_in_step(folder, {{"a.txt", "v1"}, {"b.txt", "b1"}});
  Blocked blocked(folder, no_download_folder);
  blocked.start();
  for (const char* path : {"a.txt", "b.txt"}) {
    filesync_handle_message(folder.sync, server::FileChanged{path, 2, entry_of(path, "v2")});
    folder.deliver(path, "v2");
  }
  folder.events();
  blocked.end();
  // The host changes a.txt again: asked for at once. It deletes b.txt: nothing to fetch.
  EXPECT_EQ(requested(filesync_handle_message(
                folder.sync, server::FileChanged{"a.txt", 2, entry_of("a.txt", "v3")})),
            std::vector<std::string>{"a.txt"});
  filesync_handle_message(folder.sync, server::FileChanged{"b.txt", 2, std::nullopt});
  folder.deliver("a.txt", "v3");
  EXPECT_EQ(folder.read("a.txt"), "v3");
  EXPECT_FALSE(folder.exists("b.txt"));
  EXPECT_TRUE(filesync_retry_missed(folder.sync, Clock::now() + 1h).empty());
  EXPECT_TRUE(folder.notes().empty());
  EXPECT_TRUE(sent_now(folder).empty());
}

TEST(FileSyncRetry, AReconnectionWhoseBackupsAllFailEndsItsFirstSyncAndGoesOn) {
  // A copy changed here was held back in step, its backup refused; the connection drops, and the
  // host changes the file again while the person saves it again, or not. The next connection's
  // first synchronisation still ends: the copy stays with the note that it was left as it is,
  // the other files arrive, a save of another file goes up and the held copy doesn't; once a
  // backup can be made, the host's copy lands with the plan's note.
  const std::string left = failure_note(no_backup_folder, "a.txt");
  for (const bool saved_again : {false, true}) {
    SCOPED_TRACE(saved_again ? "saved again while away" : "unchanged while away");
    const std::string mine = saved_again ? "mine 2" : "mine 1";
    SyncFolder folder;
    bring_in_step(folder, {{"a.txt", "agreed"}, {"b.txt", "b1"}});
    Blocked blocked(folder, no_backup_folder);
    blocked.start();
    folder.write("a.txt", "mine 1");
    host_changes(folder, Failure{"", no_backup_folder, "mine 1", "theirs 1", {}});
    EXPECT_EQ(folder.notes(), std::vector<std::string>{left});
    folder.reconnect();
    folder.sync.retry_delays = RetryDelays{10s, 40s};
    if (saved_again) folder.write("a.txt", mine);
    const auto asked = folder.list({entry_of("a.txt", "theirs 2"), entry_of("b.txt", "b2")});
    EXPECT_EQ(requested(asked), (std::vector<std::string>{"a.txt", "b.txt"}));
    folder.deliver("a.txt", "theirs 2");
    folder.deliver("b.txt", "b2");
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    EXPECT_EQ(folder.notes(), std::vector<std::string>{left});
    EXPECT_EQ(folder.read("a.txt"), mine);
    EXPECT_EQ(folder.read("b.txt"), "b2");
    folder.write("c.txt", "new here");
    EXPECT_EQ(uploads(sent_now(folder)), std::vector<std::string>{"c.txt"});
    blocked.end();
    const auto again = filesync_retry_missed(folder.sync, Clock::now() + 1h);
    ASSERT_EQ(requested(again), std::vector<std::string>{"a.txt"});
    folder.deliver("a.txt", "theirs 2");
    EXPECT_EQ(folder.read("a.txt"), "theirs 2");
    EXPECT_TRUE(backup_holds(folder, "a.txt", mine));
    EXPECT_EQ(folder.notes(), std::vector<std::string>{
                                  "a.txt was changed here and on the host; the host's copy is kept "
                                  "and yours is in the backup folder"});
  }
}

}  // namespace
}  // namespace velmora
