// Nothing local is replaced or removed unless a backup holds it or both sides agreed on it: a
// save that lands while a download is put in place, or while a removal takes the copy, stays,
// held back until the host's copy comes again, or the removal is tried again, and backs it up;
// a copy that can't be backed up stays where it is, held back, with a note.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string filler(std::size_t size, char seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + i * 7 % 53);
  return content;
}

// Whether the backup folder holds a copy of `rel` under some stamp.
bool has_backup_of(const SyncFolder& folder, const std::string& rel) {
  std::error_code ignored;
  for (const auto& stamp : fs::directory_iterator(folder.root() / ".velmora_backup", ignored)) {
    if (fs::exists(stamp.path() / rel, ignored)) return true;
  }
  return false;
}

// The uploads a rescan queues now, by path.
std::vector<std::string> uploads_now(SyncFolder& folder) {
  filesync_scan_and_send(folder.sync);
  std::vector<std::string> paths;
  for (const auto& message : folder.outgoing()) {
    const auto* put = std::get_if<client::PutFile>(&message);
    if (put != nullptr && put->offset == 0) paths.push_back(put->path);
  }
  return paths;
}

// The two ways an editor saves "big.bin": a new file moved over it, or a write in place.
struct SaveWay {
  const char* name;
  std::function<void(SyncFolder&, const std::string&)> save;
};

std::vector<SaveWay> save_ways() {
  return {
      {"saved as a new file moved over it",
       [](SyncFolder& f, const std::string& text) {
         fs::rename(f.dir.write("big.bin.saving", text), f.root() / "big.bin");
       }},
      {"saved in place",
       [](SyncFolder& f, const std::string& text) { f.dir.write("big.bin", text); }},
  };
}

// Every file in the backup folder, by content.
std::vector<std::string> backups_in(const SyncFolder& folder) {
  std::vector<std::string> contents;
  std::error_code ignored;
  for (const auto& entry :
       fs::recursive_directory_iterator(folder.root() / ".velmora_backup", ignored)) {
    if (entry.is_regular_file()) contents.push_back(file_text(entry.path()));
  }
  return contents;
}

// Tells when a file is next opened: a finished download opens the local copy it is to replace
// and, where the hash cache doesn't know it, reads it whole before the replacement.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // Blocks until the file is opened; false when it isn't within a minute.
  bool wait() const {
    pollfd opened{fd_, POLLIN, 0};
    return ::poll(&opened, 1, 60'000) == 1;
  }

 private:
  int fd_;
};

TEST(FileSyncPlacement, ASaveLandingAsTheReplacedCopyIsBackedUpGoesUpAsALocalChange) {
  // The download replaces a local copy that differs from the host's, which then moves into the
  // backup folder; the person saves as it gets there. The save lands over the host's copy, now in
  // place, so it was made with it: a local change like any other, never replaced.
  const auto cases = save_ways();
  const std::string mine = filler(24 << 20, 'm');
  const std::string hosts = filler(24 << 20, 'h');
  const std::string saved = "saved while the host's copy arrived";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.write("big.bin", mine);
    ASSERT_EQ(requested(folder.list({entry_of("big.bin", hosts)})),
              std::vector<std::string>{"big.bin"});
    std::thread saver([&] {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!has_backup_of(folder, "big.bin") && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
      }
      c.save(folder, saved);
    });
    folder.deliver("big.bin", hosts);
    saver.join();
    EXPECT_TRUE(folder.read("big.bin") == saved) << "the save was replaced";
    EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
    EXPECT_TRUE(folder.temp_files().empty());
    // The save goes up like any local change.
    folder.sync.quiet = 0ms;
    EXPECT_EQ(uploads_now(folder), std::vector<std::string>{"big.bin"});
  }
}

TEST(FileSyncPlacement, ASaveLandingAsTheRemovedCopyIsBackedUpGoesUpAsALocalChange) {
  // The removal takes a local copy that holds a change of its own into the backup folder; the
  // person saves as it gets there. The copy is gone by then, so the save makes a new file after
  // the deletion: a local change like any other, never removed.
  const auto saves = save_ways();
  const std::string mine = filler(24 << 20, 'm');
  struct Deletion {
    const char* name;
    std::function<void(SyncFolder&)> prepare;
    std::function<void(SyncFolder&)> remove;
  };
  const Deletion removals[] = {
      {"the first plan removes it", [&](SyncFolder& f) { f.write("big.bin", mine); },
       [](SyncFolder& f) { f.list({}); }},
      {"the host deletes a local edit",
       [&](SyncFolder& f) {
         f.agree({{"big.bin", "agreed"}});
         f.write("big.bin", mine);
       },
       [](SyncFolder& f) {
         filesync_handle_message(f.sync, server::FileChanged{"big.bin", 2, std::nullopt});
       }},
  };
  const std::string saved = "saved while the copy was removed";
  for (const auto& removal : removals) {
    for (const auto& c : saves) {
      SCOPED_TRACE(std::string(removal.name) + ": " + c.name);
      SyncFolder folder;
      removal.prepare(folder);
      std::thread saver([&] {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!has_backup_of(folder, "big.bin") && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(1ms);
        }
        c.save(folder, saved);
      });
      removal.remove(folder);
      saver.join();
      ASSERT_TRUE(folder.exists("big.bin")) << "the save was removed";
      EXPECT_TRUE(folder.read("big.bin") == saved) << "the save was replaced";
      EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
      EXPECT_TRUE(folder.temp_files().empty());
      // The save goes up like any local change.
      folder.sync.quiet = 0ms;
      EXPECT_EQ(uploads_now(folder), std::vector<std::string>{"big.bin"});
    }
  }
}

// A program that saves "big.bin" in place through one handle, a piece at a time, as `cp`, many
// exporters and some editors do.
class InPlaceWriter {
 public:
  explicit InPlaceWriter(const fs::path& file, int flags) : fd_(::open(file.c_str(), flags)) {
    EXPECT_GE(fd_, 0);
  }
  ~InPlaceWriter() { finish(); }
  void write(std::string_view piece) {
    EXPECT_EQ(::write(fd_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  void truncate() { EXPECT_EQ(::ftruncate(fd_, 0), 0); }
  void finish() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(FileSyncPlacement, WritesThroughAHandleOpenAsTheCopyLeavesLandInTheBackupAndAreTold) {
  // A copy that a download or removal takes out of the project may still be open in a program
  // that goes on writing to it: had it started (a changed copy) or not yet (the agreed one).
  // Whatever it writes must end in the project or in the backup folder, and a note that says
  // "yours is in the backup folder" must be true once it is done.
  std::vector<std::string> pieces;
  for (char c = 'a'; c < 'f'; ++c) pieces.push_back(filler(256 << 10, c));
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  struct Case {
    const char* name;
    bool started;  // the program had emptied the file and written its first piece
    std::function<void(SyncFolder&)> prepare;
    std::function<void(SyncFolder&)> take;
    std::vector<std::string> notes;
  };
  const auto host_change = [](SyncFolder& f) {
    filesync_handle_message(f.sync,
                            server::FileChanged{"big.bin", 2, entry_of("big.bin", "the host's")});
    f.deliver("big.bin", "the host's");
  };
  const auto host_deletion = [](SyncFolder& f) {
    filesync_handle_message(f.sync, server::FileChanged{"big.bin", 2, std::nullopt});
  };
  const auto in_step = [](SyncFolder& f) { f.agree({{"big.bin", "agreed"}}); };
  const auto mine_only = [](SyncFolder& f) { f.write("big.bin", "made here"); };
  const Case cases[] = {
      {"a download replaces a changed copy",
       true,
       in_step,
       host_change,
       {"big.bin was changed here and on the host; the host's copy is kept and yours is in the "
        "backup folder"}},
      {"a download replaces the agreed copy",
       false,
       in_step,
       host_change,
       {"big.bin was saved here while the host's copy arrived; yours is in the backup folder"}},
      {"the host deletes a changed copy",
       true,
       in_step,
       host_deletion,
       {"big.bin was changed here and deleted on the host; yours is in the backup folder"}},
      {"the host deletes the agreed copy",
       false,
       in_step,
       host_deletion,
       {"big.bin was saved here while it was being removed; yours is in the backup folder"}},
      {"the first plan removes a copy being written",
       true,
       mine_only,
       [](SyncFolder& f) { f.list({}); },
       {}},
      {"the first plan removes a copy about to be written",
       false,
       mine_only,
       [](SyncFolder& f) { f.list({}); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    c.prepare(folder);
    folder.events();
    const int flags = O_WRONLY | O_CLOEXEC | (c.started ? O_TRUNC : 0);
    InPlaceWriter writer(folder.root() / "big.bin", flags);
    if (c.started) writer.write(pieces[0]);
    c.take(folder);
    if (!c.started) writer.truncate();
    for (std::size_t i = c.started ? 1 : 0; i < pieces.size(); ++i) writer.write(pieces[i]);
    writer.finish();
    // Looked at again once the copy set aside has been quiet for a while.
    folder.sync.quiet = 0ms;
    filesync_scan_and_send(folder.sync);
    EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
    EXPECT_NE(folder.read("big.bin"), whole);
    EXPECT_EQ(backups_in(folder), std::vector<std::string>{whole}) << "the save is lost";
    EXPECT_EQ(folder.notes(), c.notes);
    EXPECT_TRUE(folder.temp_files().empty());
  }
}

// Runs `take`, a host change of the agreed "big.bin" landing here, while the person saves `text`
// over it the way `way` does as soon as the local copy is looked at. The copy is touched since its
// hash was taken, so the look reads it whole: the window the save lands in. The first thing to
// open it from here on is that look.
void save_at_the_look(SyncFolder& folder, const SaveWay& way, const std::string& text,
                      const std::function<void()>& take) {
  fs::last_write_time(folder.root() / "big.bin", fs::file_time_type::clock::now() - 30s);
  const OpenWatch look(folder.root() / "big.bin");
  std::thread saver([&] {
    EXPECT_TRUE(look.wait()) << "the local copy was never looked at";
    way.save(folder, text);
  });
  take();
  saver.join();
}

TEST(FileSyncPlacement, ASaveLandingWhileAHostChangeIsPutInPlaceDoesntGoUpOverIt) {
  // Another editor's change of the agreed copy arrives while the person saves it. The save was
  // made without that change: sent up, it would replace it on the host (which takes this editor
  // as having heard of it) and nobody would find it again. The save waits, held back; the host's
  // copy comes again and replaces it, backed up, with a note. A save that lands before the look
  // at the copy, or after the replacement, is an ordinary local change: tried again.
  const std::string agreed = filler(16 << 20, 'a');
  const std::string hosts = filler(16 << 20, 'h');
  const std::string saved = "saved while the host's change was put in place";
  for (const auto& c : save_ways()) {
    SCOPED_TRACE(c.name);
    bool crossed = false;
    for (int attempt = 0; attempt < 8 && !crossed; ++attempt) {
      SyncFolder folder;
      folder.agree({{"big.bin", agreed}});
      filesync_handle_message(folder.sync,
                              server::FileChanged{"big.bin", 2, entry_of("big.bin", hosts)});
      save_at_the_look(folder, c, saved, [&] { folder.deliver("big.bin", hosts); });
      auto agreed_now = folder.sync.known.find("big.bin");
      crossed = agreed_now == folder.sync.known.end() || agreed_now->second != hash_of(hosts);
      if (!crossed) continue;
      EXPECT_TRUE(folder.read("big.bin") == saved) << "the save was replaced unseen";
      EXPECT_EQ(folder.notes(), std::vector<std::string>{});
      folder.sync.quiet = 0ms;
      EXPECT_EQ(uploads_now(folder), std::vector<std::string>{})
          << "the save went up over the host's change";
      const auto asked = filesync_retry_missed(folder.sync, std::chrono::steady_clock::now() + 1h);
      ASSERT_EQ(requested(asked), std::vector<std::string>{"big.bin"});
      folder.deliver("big.bin", hosts);
      EXPECT_TRUE(folder.read("big.bin") == hosts);
      EXPECT_EQ(backups_in(folder), std::vector<std::string>{saved}) << "the save is lost";
      EXPECT_EQ(folder.notes(),
                std::vector<std::string>{"big.bin was changed here and on the host; the host's "
                                         "copy is kept and yours is in the backup folder"});
      EXPECT_EQ(uploads_now(folder), std::vector<std::string>{});
      EXPECT_TRUE(folder.temp_files().empty());
    }
    EXPECT_TRUE(crossed) << "no save landed between the look at the copy and its replacement";
  }
}

TEST(FileSyncPlacement, ASaveLandingWhileTheHostsDeletionRemovesTheCopyDoesntMakeItAgain) {
  // Another editor deletes the agreed copy while the person saves it. The save was made without
  // that deletion: sent up, it would make the file again on the host (which takes this editor as
  // having heard of the deletion), and the deletion would be undone untold. The save waits, held
  // back; the removal is tried again and takes it into the backup folder, with a note. A save that
  // lands once the copy is gone makes a new file, after the deletion: another try is made.
  const std::string agreed = filler(16 << 20, 'a');
  const std::string saved = "saved while the host's deletion removed it";
  for (const auto& c : save_ways()) {
    SCOPED_TRACE(c.name);
    bool crossed = false;
    for (int attempt = 0; attempt < 8 && !crossed; ++attempt) {
      SyncFolder folder;
      folder.agree({{"big.bin", agreed}});
      save_at_the_look(folder, c, saved, [&] {
        filesync_handle_message(folder.sync, server::FileChanged{"big.bin", 2, std::nullopt});
      });
      // The copy looked at left (set aside, as agreed content) before the save when it didn't
      // cross.
      crossed = folder.exists("big.bin") && folder.sync.set_aside.empty();
      if (!crossed) continue;
      EXPECT_TRUE(folder.read("big.bin") == saved) << "the save was removed unseen";
      EXPECT_EQ(folder.notes(), std::vector<std::string>{});
      folder.sync.quiet = 0ms;
      EXPECT_EQ(uploads_now(folder), std::vector<std::string>{})
          << "the save went up over the host's deletion";
      EXPECT_TRUE(
          filesync_retry_missed(folder.sync, std::chrono::steady_clock::now() + 1h).empty());
      EXPECT_FALSE(folder.exists("big.bin"));
      EXPECT_EQ(backups_in(folder), std::vector<std::string>{saved}) << "the save is lost";
      EXPECT_EQ(folder.notes(),
                std::vector<std::string>{"big.bin was changed here and deleted on "
                                         "the host; yours is in the backup folder"});
      EXPECT_EQ(uploads_now(folder), std::vector<std::string>{});
      EXPECT_TRUE(folder.temp_files().empty());
    }
    EXPECT_TRUE(crossed) << "no save landed between the look at the copy and its removal";
  }
}

// Makes the connection's backups impossible; false where it can't.
using BackupBlocker = std::function<bool(SyncFolder&)>;

// A tiny, full file system mounted at the backup folder (only where this process may
// mount one), unmounted when the folder is dropped.
struct TinyDisk {
  fs::path at;
  bool mounted = false;
  ~TinyDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// The ways a local copy comes to be held back when no backup can be made, each run with a
// `block` that makes backups impossible (false where it can't).
struct HoldCase {
  const char* name;
  std::function<void(SyncFolder&, const BackupBlocker&)> run;
  // The host holds a file at the path afterwards: "the host's".
  bool host_has_file;
};

std::vector<HoldCase> hold_cases(const std::string& mine) {
  return {
      {"the first plan replaces it",
       [=](SyncFolder& f, const BackupBlocker& block) {
         f.write("a.txt", mine);
         if (!block(f)) return;
         f.list({entry_of("a.txt", "the host's")});
         f.deliver("a.txt", "the host's");
       },
       true},
      {"the first plan removes it",
       [=](SyncFolder& f, const BackupBlocker& block) {
         f.write("a.txt", mine);
         if (!block(f)) return;
         f.list({});
       },
       false},
      {"a host change replaces a local edit",
       [=](SyncFolder& f, const BackupBlocker& block) {
         f.agree({{"a.txt", "agreed"}});
         f.write("a.txt", mine);
         if (!block(f)) return;
         filesync_handle_message(f.sync,
                                 server::FileChanged{"a.txt", 2, entry_of("a.txt", "the host's")});
         f.deliver("a.txt", "the host's");
       },
       true},
      {"a host change crosses the copy this editor just sent",
       [=](SyncFolder& f, const BackupBlocker& block) {
         f.agree({{"a.txt", "agreed"}});
         f.write("a.txt", mine);
         f.sync.quiet = 0ms;
         filesync_scan_and_send(f.sync);
         ASSERT_EQ(f.outgoing().size(), 1u);
         f.events();
         if (!block(f)) return;
         // Announced before the send's mark came back; the host refused the send for it.
         filesync_handle_message(f.sync,
                                 server::FileChanged{"a.txt", 2, entry_of("a.txt", "the host's")});
         f.refuse("a.txt");
         f.deliver("a.txt", "the host's");
       },
       true},
      {"the host deletes a local edit",
       [=](SyncFolder& f, const BackupBlocker& block) {
         f.agree({{"a.txt", "agreed"}});
         f.write("a.txt", mine);
         if (!block(f)) return;
         filesync_handle_message(f.sync, server::FileChanged{"a.txt", 2, std::nullopt});
       },
       false},
  };
}

TEST(FileSyncBackup, ACopyThatCantBeBackedUpStaysWhereItIsHeldBackWithANote) {
  const std::string mine = filler(64 << 10, 'm');
  struct Blocker {
    const char* name;
    std::function<bool(SyncFolder&, TinyDisk&)> block;
    const char* error;
  };
  const Blocker blockers[] = {
      {"a file in the backup folder's place",
       [](SyncFolder& f, TinyDisk&) {
         f.write(".velmora_backup", "not a folder");
         return true;
       },
       "Not a directory"},
      {"the backup folder on another volume, a full one",
       [](SyncFolder& f, TinyDisk& disk) {
         disk.at = f.root() / ".velmora_backup";
         fs::create_directories(disk.at);
         disk.mounted = ::mount("tmpfs", disk.at.c_str(), "tmpfs", 0, "size=16k") == 0;
         return disk.mounted;
       },
       "the backup folder is on another volume"},
  };
  for (const auto& blocker : blockers) {
    for (const auto& c : hold_cases(mine)) {
      SCOPED_TRACE(std::string(blocker.name) + ": " + c.name);
      SyncFolder folder;
      TinyDisk disk;
      bool blocked = false;
      c.run(folder, [&](SyncFolder& f) { return blocked = blocker.block(f, disk); });
      if (!blocked) {
        std::printf("skipped \"%s\": this process can't mount a file system\n", blocker.name);
        continue;
      }
      EXPECT_TRUE(folder.read("a.txt") == mine) << "the local copy was replaced or removed";
      EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
      EXPECT_EQ(folder.notes(),
                std::vector<std::string>{fmt::format(
                    "couldn't back up a.txt: {}; your copy was left as it is", blocker.error)});
      // Held back: the copy doesn't go up over the host's while it stays as it is.
      folder.sync.quiet = 0ms;
      EXPECT_TRUE(uploads_now(folder).empty());
      EXPECT_TRUE(folder.temp_files().empty());
    }
  }
}

TEST(FileSyncBackup, AHeldBackCopyThePersonDeletesBringsBackTheHostsCopyWithANote) {
  // The held-back copy is this editor's own; the host holds someone else's content, which the
  // person never had. Deleting the copy doesn't delete that for everyone, and isn't silent.
  const std::string mine = filler(64 << 10, 'm');
  for (const auto& c : hold_cases(mine)) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    c.run(folder, [](SyncFolder& f) {
      f.write(".velmora_backup", "not a folder");
      return true;
    });
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    ASSERT_TRUE(folder.sync.held.contains("a.txt"));
    folder.events();
    fs::remove(folder.root() / "a.txt");
    folder.sync.quiet = 0ms;
    const auto asked = filesync_scan_and_send(folder.sync);
    for (const auto& message : folder.outgoing()) {
      EXPECT_FALSE(std::holds_alternative<client::DeleteFile>(message))
          << "the deletion went up over the host's copy";
    }
    EXPECT_TRUE(folder.sync.held.empty());
    if (!c.host_has_file) {
      // Nothing on the host: both sides already agree there is no file.
      EXPECT_TRUE(asked.empty());
      EXPECT_TRUE(folder.notes().empty());
      // Unless a file someone made there meanwhile was still on its way: its arrival is told.
      filesync_handle_message(folder.sync,
                              server::FileChanged{"a.txt", 3, entry_of("a.txt", "made there")});
      folder.deliver("a.txt", "made there");
      EXPECT_EQ(folder.notes(),
                std::vector<std::string>{"a.txt was deleted here and changed on the host at about "
                                         "the same time; the host's copy is kept"});
      continue;
    }
    EXPECT_EQ(requested(asked), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(folder.notes(), std::vector<std::string>{"a.txt was deleted here while it was held "
                                                       "back; the host's copy comes back"});
    folder.deliver("a.txt", "the host's");
    ASSERT_TRUE(folder.exists("a.txt"));
    EXPECT_EQ(folder.read("a.txt"), "the host's");
    EXPECT_TRUE(uploads_now(folder).empty());
    // Further rescans neither ask again nor note it again.
    EXPECT_TRUE(filesync_scan_and_send(folder.sync).empty());
    EXPECT_TRUE(folder.notes().empty());
  }
}

TEST(FileSyncBackup, AHeldBackCopyThePersonChangesDoesNotGoUpOverTheHostsCopy) {
  // The change was made without the host's content, which the copy holds back: a change on both
  // sides. The host's copy is asked for again; while no backup can be made, the changed copy
  // stays held back, with a note after the change.
  const std::string mine = filler(64 << 10, 'm');
  for (const auto& c : hold_cases(mine)) {
    if (!c.host_has_file) continue;
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    std::string blocked_by;
    c.run(folder, [&](SyncFolder& f) {
      f.write(".velmora_backup", "not a folder");
      blocked_by = "Not a directory";
      return true;
    });
    ASSERT_TRUE(folder.sync.held.contains("a.txt"));
    folder.events();
    // A rescan, and the tries of host changes that failed to land, due at once after a change.
    auto rescan = [&] {
      auto asked = filesync_scan_and_send(folder.sync);
      for (auto& more : filesync_retry_missed(folder.sync, std::chrono::steady_clock::now())) {
        asked.push_back(std::move(more));
      }
      return asked;
    };
    folder.write("a.txt", "changed while held back");
    folder.sync.quiet = 0ms;
    const auto asked = rescan();
    EXPECT_TRUE(uploads(folder.outgoing()).empty());
    ASSERT_EQ(requested(asked), std::vector<std::string>{"a.txt"});
    folder.deliver("a.txt", "the host's");
    EXPECT_EQ(folder.read("a.txt"), "changed while held back");
    EXPECT_EQ(folder.notes(),
              std::vector<std::string>{fmt::format(
                  "couldn't back up a.txt: {}; your copy was left as it is", blocked_by)});
    // Once a backup can be made, the next change of it ends the same way with the host's copy.
    fs::remove(folder.root() / ".velmora_backup");
    folder.write("a.txt", "changed again");
    for (const auto& path : requested(rescan())) {
      folder.deliver(path, "the host's");
    }
    EXPECT_EQ(folder.read("a.txt"), "the host's");
    EXPECT_EQ(folder.backup_of("a.txt"), "changed again");
    EXPECT_TRUE(uploads(folder.outgoing()).empty());
  }
}

TEST(FileSyncBackup, AHeldBackCopyChangedWhileAwayIsNoNewFileWhereTheHostDeletedIt) {
  // The host's content was never taken here; the host deleted the file while the editor was
  // away, after the person changed the copy. The copy isn't a file made here: it doesn't go up
  // over the deletion, but to the backup folder, with a note.
  SyncFolder folder;
  folder.agree({{"other.txt", "same"}});
  folder.write("a.txt", "mine");
  folder.write(".velmora_backup", "not a folder");
  filesync_handle_message(folder.sync, server::FileChanged{"a.txt", 2, entry_of("a.txt", "host")});
  folder.deliver("a.txt", "host");
  ASSERT_TRUE(folder.sync.held.contains("a.txt"));
  fs::remove(folder.root() / ".velmora_backup");
  folder.events();
  folder.reconnect();
  folder.write("a.txt", "mine, changed while away");
  folder.list({entry_of("other.txt", "same")});
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  EXPECT_FALSE(folder.exists("a.txt"));
  EXPECT_EQ(folder.backup_of("a.txt"), "mine, changed while away");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"a.txt was changed here and deleted on the "
                                                     "host; yours is in the backup folder"});
  folder.sync.quiet = 0ms;
  EXPECT_TRUE(uploads_now(folder).empty());
}

TEST(FileSyncBackup, ACopyUnchangedSinceTheLastAgreementGoesWithoutABackup) {
  // The host deleted `a.txt` and changed `b.txt` while the connection was down; neither local
  // copy changed since both sides agreed, so neither needs a backup, and none can be made.
  SyncFolder folder;
  folder.agree({{"a.txt", "agreed"}, {"b.txt", "agreed"}, {"c.txt", "same"}});
  auto memory = filesync_memory(folder.sync);
  ASSERT_TRUE(memory.has_value());
  folder.sync = filesync_resume(folder.root(), folder.open, std::move(*memory));
  folder.write(".velmora_backup", "not a folder");
  const auto asked = folder.list({entry_of("b.txt", "the host's"), entry_of("c.txt", "same")});
  ASSERT_EQ(requested(asked), std::vector<std::string>{"b.txt"});
  folder.deliver("b.txt", "the host's");
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  EXPECT_FALSE(folder.exists("a.txt"));
  EXPECT_EQ(folder.read("b.txt"), "the host's");
  EXPECT_TRUE(folder.notes().empty());
  EXPECT_TRUE(folder.sync.held.empty());
}

}  // namespace
}  // namespace velmora
