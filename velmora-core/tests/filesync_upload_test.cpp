// Local changes going up: the rescan, the quiet period, uploads read piece by piece, deletions
// with the vanished-files guard, and who may send at all.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds `count` agreed files named by index with their index as content, for example 3 gives
// f0.txt "0", f1.txt "1", f2.txt "2". The map orders keys as text, so f10.txt comes before f2.txt.
std::map<std::string, std::string> numbered_files(int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) files["f" + std::to_string(i) + ".txt"] = std::to_string(i);
  return files;
}

// The `%` binds before the `+`, so each byte is seed + (i * 13 mod 41), which stays within 41
// values of the seed. For example, i = 4 gives 52 mod 41 = 11, so seed 'a' yields 'l'. The same
// size with another seed gives different bytes, which the tests use to change a file without
// changing its size.
std::string pattern(std::size_t size, char seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + i * 13 % 41);
  return content;
}

// 2,500,000 bytes go up as three pieces at 1 MiB steps, and the last one holds 2500000 - 2097152 =
// 402848 bytes. An empty file still goes up as one message, with offset 0, total 0 and no data.
TEST(FileSyncUpload, AFileGoesUpInPiecesReadAsTheyAreTaken) {
  SyncFolder folder;
  folder.agree({});
  const std::string content = pattern(2500000, 'a');
  folder.write("big.bin", content);
  folder.write("empty.txt", "");
  filesync_scan_and_send(folder.sync);
  ClientMessage out;
  std::vector<client::PutFile> pieces;
  const std::uint8_t* buffer = nullptr;
  // `next_send` yields one message at a time and returns false once nothing is left. Every big.bin
  // piece is expected to point at the same buffer, so each piece is read only when it is taken.
  while (folder.next_send(out)) {
    auto& piece = std::get<client::PutFile>(out);
    if (piece.path == "big.bin") {
      if (buffer == nullptr) buffer = piece.data.data();
      EXPECT_EQ(piece.data.data(), buffer);  // one buffer, reused
    }
    pieces.push_back(piece);
  }
  // Four messages: the three pieces of big.bin followed by the single message for empty.txt.
  ASSERT_EQ(pieces.size(), 4u);
  const std::uint64_t offsets[] = {0, 1048576, 2097152};
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i].path, "big.bin");
    EXPECT_EQ(pieces[i].offset, offsets[i]);
    EXPECT_EQ(pieces[i].total, 2500000u);
    // Every piece carries the hash of the whole file rather than of its own bytes, so the host can
    // only check the upload once all pieces have arrived.
    EXPECT_EQ(pieces[i].hash, hash_of(content));
    sent.append(pieces[i].data.begin(), pieces[i].data.end());
  }
  EXPECT_EQ(sent, content);
  EXPECT_EQ(pieces[3], (client::PutFile{"empty.txt", hash_of(""), 0, 0, {}}));
  // Told sent only once the host is seen to take them: the answer to the mark after them.
  EXPECT_TRUE(folder.events().empty());
  folder.land();
  EXPECT_EQ(folder.events(), (std::vector<FileSyncEvent>{sync_event::Sent{"big.bin"},
                                                         sync_event::Sent{"empty.txt"}}));
  // Only after `land` do both the agreed hash and the host's entry for big.bin hold the uploaded
  // content.
  EXPECT_EQ(folder.sync.known.at("big.bin"), hash_of(content));
  EXPECT_EQ(folder.sync.host_files.at("big.bin"), entry_of("big.bin", content));
  // Nothing more goes up while nothing changes.
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
}

// The third argument of `write` sets how long ago the file was last written. Among these cases, 1
// s is too recent and 2 s is quiet enough. A time 10 s in the future never counts as quiet.
TEST(FileSyncUpload, OnlyFilesQuietForTheQuietPeriodGoUp) {
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    bool sent;
  };
  const Case cases[] = {
      {"saved 1 s ago", 1s, false},
      {"saved 2 s ago", 2s, true},
      {"saved in the future", -10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({});
    folder.write("a.txt", "new", c.age);
    filesync_scan_and_send(folder.sync);
    EXPECT_EQ(folder.outgoing().size(), c.sent ? 1u : 0u);
  }
}

// In each case the file changes after the rescan but before `outgoing` takes its upload. Nothing
// goes out and the path isn't agreed. Where the file still exists, the next rescan uploads its
// current content.
TEST(FileSyncUpload, AFileThatChangesBeforeItsTurnIsSentLater) {
  struct Case {
    const char* name;
    std::size_t size;
    std::function<void(SyncFolder&)> change;
  };
  const Case cases[] = {
      {"small, same size", 100, [](SyncFolder& f) { f.write("a.bin", pattern(100, 'z')); }},
      {"large, same size", 1500000, [](SyncFolder& f) { f.write("a.bin", pattern(1500000, 'z')); }},
      {"shrunk", 1500000, [](SyncFolder& f) { f.write("a.bin", "short"); }},
      {"gone", 100, [](SyncFolder& f) { fs::remove(f.root() / "a.bin"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({});
    folder.write("a.bin", pattern(c.size, 'a'));
    filesync_scan_and_send(folder.sync);
    c.change(folder);
    EXPECT_TRUE(folder.outgoing().empty());
    EXPECT_FALSE(folder.sync.known.contains("a.bin"));
    // A deleted file has nothing left to upload, so the "gone" case stops here.
    if (!folder.exists("a.bin")) continue;
    filesync_scan_and_send(folder.sync);
    const auto sent = folder.outgoing();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::get<client::PutFile>(sent[0]).hash, hash_of(folder.read("a.bin")));
  }
}

// With 3,000,000 bytes, the pieces start at 0, 1048576 and 2097152. The first `next_send` takes
// only the first piece. The write at 2000000 falls inside the second piece, which hasn't been read
// yet, so the bytes that go out differ from the ones hashed at the scan.
TEST(FileSyncUpload, AFileThatChangesWhileItsPiecesGoOutIsNotCountedAsAgreed) {
  SyncFolder folder;
  folder.agree({});
  folder.write("a.bin", pattern(3000000, 'a'));
  filesync_scan_and_send(folder.sync);
  ClientMessage out;
  ASSERT_TRUE(folder.next_send(out));
  {
    // Rewritten in place: the open file shows the new bytes.
    std::fstream file(folder.root() / "a.bin", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(2000000);
    file.write("changed", 7);
  }
  // Drains the remaining pieces so the upload runs to its end before the checks.
  while (folder.next_send(out)) {
  }
  EXPECT_FALSE(folder.sync.known.contains("a.bin"));
  EXPECT_TRUE(folder.events().empty());
}

TEST(FileSyncUpload, ALargeFileRewrittenWithItsSizeAndTimeKeptIsNotAgreed) {
  // The file's size and last-write time say nothing changed since the scan; only the hash of
  // the pieces as they go out shows that the announced content wasn't sent.
  SyncFolder folder;
  folder.agree({});
  const std::string before = pattern(2500000, 'a');
  folder.write("a.bin", before);
  const auto written = fs::last_write_time(folder.root() / "a.bin");
  filesync_scan_and_send(folder.sync);
  std::string after = before;
  // Changing one byte keeps the size at 2,500,000. Offset 2400000 lies in the third piece, which
  // starts at 2097152.
  after[2400000] = static_cast<char>(after[2400000] + 1);
  folder.write("a.bin", after);
  // Putting back the last-write time as it was at the scan leaves the file looking unchanged to
  // both of those checks.
  fs::last_write_time(folder.root() / "a.bin", written);
  std::string sent;
  for (const auto& message : folder.outgoing()) {
    const auto& piece = std::get<client::PutFile>(message);
    EXPECT_EQ(piece.hash, hash_of(before));
    sent.append(piece.data.begin(), piece.data.end());
  }
  EXPECT_EQ(sent, after);  // the host finds the hash wrong and refuses it
  EXPECT_FALSE(folder.sync.known.contains("a.bin"));
  EXPECT_TRUE(folder.events().empty());
}

// The first rescan queues a.bin, b.txt and the deletion of gone.txt. Nothing is taken before the
// second rescan, which must replace the a.bin upload and turn the deletion into an upload.
TEST(FileSyncUpload, ARescanReplacesAQueuedUploadOfTheSamePath) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"one piece", 100}, {"several pieces", 1500000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{"gone.txt", "g"}});
    folder.write("a.bin", pattern(c.size, 'a'));
    folder.write("b.txt", "b");
    fs::remove(folder.root() / "gone.txt");
    filesync_scan_and_send(folder.sync);
    const std::string newer = pattern(c.size, 'z');
    folder.write("a.bin", newer);
    folder.write("gone.txt", "back");  // its queued deletion becomes an upload
    filesync_scan_and_send(folder.sync);
    std::vector<std::pair<std::string, Hash32>> uploads;
    for (const auto& message : folder.outgoing()) {
      ASSERT_TRUE(std::holds_alternative<client::PutFile>(message));
      const auto& piece = std::get<client::PutFile>(message);
      // Offset 0 marks the first piece of each upload, so a file sent in several pieces is counted
      // once.
      if (piece.offset == 0) uploads.emplace_back(piece.path, piece.hash);
    }
    // b.txt comes first here: the replaced a.bin upload doesn't keep the place of the one it
    // replaced.
    EXPECT_EQ(
        uploads,
        (std::vector<std::pair<std::string, Hash32>>{
            {"b.txt", hash_of("b")}, {"a.bin", hash_of(newer)}, {"gone.txt", hash_of("back")}}));
    EXPECT_EQ(folder.sync.known.at("a.bin"), hash_of(newer));
  }
}

// Covers three states: no list from the host yet, the first synchronisation still fetching the
// host's file, and an established viewer.
TEST(FileSyncUpload, NothingGoesUpOutsideStepOrAsAViewer) {
  struct Case {
    const char* name;
    std::function<void(SyncFolder&)> set_up;
  };
  const Case cases[] = {
      {"waiting for the list", [](SyncFolder&) {}},
      {"first synchronisation under way",
       [](SyncFolder& f) { f.list({entry_of("wanted.txt", "w")}); }},
      {"a viewer",
       [](SyncFolder& f) {
         f.list({});
         filesync_set_viewer(f.sync, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    c.set_up(folder);
    folder.write("mine.txt", "local");
    filesync_scan_and_send(folder.sync);
    EXPECT_TRUE(folder.outgoing().empty());
  }
  // Becoming a viewer drops what was queued.
  SyncFolder folder;
  folder.agree({{"old.txt", "old"}});
  folder.write("mine.txt", "local");
  fs::remove(folder.root() / "old.txt");
  filesync_scan_and_send(folder.sync);
  filesync_set_viewer(folder.sync, true);
  EXPECT_TRUE(folder.outgoing().empty());
}

TEST(FileSyncUpload, ChangesRefusedOrDroppedForTheRoleGoOnceItAllowsThemAgain) {
  // An upload and a deletion are out when this editor is made a Viewer: the host refuses both for
  // the role. Another upload and deletion were still queued: becoming a viewer drops them. Once an
  // editor again, all four go up, with no note beyond the refusals'. None is told sent before
  // the host takes it. A refusal for another reason still waits for the file to change.
  SyncFolder folder;
  folder.agree({{"gone.txt", "old"}, {"queued-gone.txt", "old"}, {"other.txt", "old"}});
  folder.write("big.bin", "refused");
  fs::remove(folder.root() / "gone.txt");
  filesync_scan_and_send(folder.sync);
  const auto out = folder.outgoing();
  ASSERT_EQ(uploads(out), std::vector<std::string>{"big.bin"});
  ASSERT_EQ(deletions(out), std::vector<std::string>{"gone.txt"});
  // This second rescan queues queued.bin and the deletion of queued-gone.txt behind the two
  // messages already out, and neither has been taken.
  folder.write("queued.bin", "queued");
  fs::remove(folder.root() / "queued-gone.txt");
  filesync_scan_and_send(folder.sync);
  filesync_set_viewer(folder.sync, true);
  folder.refuse("big.bin", std::string(viewers_cant_change_reason));
  folder.refuse("gone.txt", std::string(viewers_cant_change_reason));
  folder.land();
  EXPECT_EQ(folder.events(),
            (std::vector<FileSyncEvent>{
                sync_event::Note{"the host didn't take big.bin: viewers can't change files"},
                sync_event::Note{"the host didn't take gone.txt: viewers can't change files"}}));
  // While still a viewer, the refused changes and the dropped ones all stay unsent.
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());

  // Back as an editor, the two refused changes and the two dropped ones all go again.
  filesync_set_viewer(folder.sync, false);
  filesync_scan_and_send(folder.sync);
  const auto again = folder.outgoing();
  EXPECT_EQ(uploads(again), (std::vector<std::string>{"big.bin", "queued.bin"}));
  EXPECT_EQ(deletions(again), (std::vector<std::string>{"gone.txt", "queued-gone.txt"}));
  folder.land();
  // Only the uploads give Sent events. The two deletions are taken without an event.
  EXPECT_EQ(folder.events(), (std::vector<FileSyncEvent>{sync_event::Sent{"big.bin"},
                                                         sync_event::Sent{"queued.bin"}}));
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());

  // A refusal with any reason other than the viewer one isn't undone by passing through the viewer
  // role and back: other.txt waits until it changes again.
  folder.write("other.txt", "too big, say");
  filesync_scan_and_send(folder.sync);
  ASSERT_EQ(uploads(folder.outgoing()), std::vector<std::string>{"other.txt"});
  folder.refuse("other.txt", "file too big");
  folder.land();
  filesync_set_viewer(folder.sync, true);
  filesync_set_viewer(folder.sync, false);
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
}

// FileChanged announces version 2 of a.txt with the host's content, so a download of a.txt is
// under way. The local edit made meanwhile isn't uploaded over it.
TEST(FileSyncUpload, DownloadsUnderWayHoldBackUploadsOfTheirPath) {
  SyncFolder folder;
  folder.agree({{"a.txt", "agreed"}});
  filesync_handle_message(folder.sync,
                          server::FileChanged{"a.txt", 2, entry_of("a.txt", "host's")});
  folder.write("a.txt", "my edit");
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
}

// The upload comes first. Right after the deletion is taken, old.txt is dropped from both the
// agreed files and the host's files, without any `land`.
TEST(FileSyncUpload, UploadsGoBeforeDeletions) {
  SyncFolder folder;
  folder.agree({{"old.txt", "old"}, {"keep.txt", "keep"}, {"more.txt", "more"}});
  fs::remove(folder.root() / "old.txt");
  folder.write("new.txt", "new");
  filesync_scan_and_send(folder.sync);
  const auto sent = folder.outgoing();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<client::PutFile>(sent[0]).path, "new.txt");
  EXPECT_EQ(std::get<client::DeleteFile>(sent[1]).path, "old.txt");
  EXPECT_FALSE(folder.sync.known.contains("old.txt"));
  EXPECT_FALSE(folder.sync.host_files.contains("old.txt"));
}

// Of these cases only 11 of 21 is held back. Ten vanishing files go even when they are all the
// files, and 11 go when they are exactly half of 22.
TEST(FileSyncUpload, ManyFilesVanishingAtOnceAreNotDeletedForEveryone) {
  struct Case {
    const char* name;
    int known, vanished;
    bool held;
  };
  const Case cases[] = {
      {"10 of 10 go", 10, 10, false},
      {"11 of 21 are held back", 21, 11, true},
      {"11 of 22 go", 22, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree(numbered_files(c.known));
    for (int i = 0; i < c.vanished; ++i)
      fs::remove(folder.root() / ("f" + std::to_string(i) + ".txt"));
    // The second round shows the guard holds again with the same note. In the cases that went,
    // nothing is sent twice.
    for (int round = 0; round < 2; ++round) {
      filesync_scan_and_send(folder.sync);
      const auto sent = deletions(folder.outgoing());
      const auto notes = folder.notes();
      if (c.held) {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(notes, std::vector<std::string>{
                             "11 files seem to have disappeared; not deleting them for everyone"});
        // Held-back files stay agreed, so each later rescan sees them vanish again.
        EXPECT_EQ(folder.sync.known.size(), static_cast<std::size_t>(c.known));
      } else {
        EXPECT_EQ(sent.size(), round == 0 ? static_cast<std::size_t>(c.vanished) : 0u);
        EXPECT_TRUE(notes.empty());
      }
    }
  }
}

TEST(FileSyncUpload, FilesMovedAtOnceAreNoDisappearance) {
  // Of 21 agreed files, `moved` go into a new folder art/ (renamed, keeping their last-write
  // time, or copied with the copies still being written at the first rescan) and `deleted` are
  // deleted. A file whose content appears at a new path moved: its deletion goes with the upload
  // of its new path and counts for no guard. Only files that vanished without reappearing count;
  // the guard's note names them alone, and holds only them back.
  struct Case {
    const char* name;
    int moved, deleted;
    bool copied;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"12 renamed", 12, 0, false, std::nullopt},
      {"12 copied, then deleted", 12, 0, true, std::nullopt},
      {"1 renamed, 11 deleted", 1, 11, false,
       "11 files seem to have disappeared; not deleting them for everyone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree(numbered_files(21));
    std::vector<std::string> moved_from, moved_to;
    for (int i = 0; i < c.moved; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      moved_from.push_back(name);
      moved_to.push_back("art/" + name);
      // Copies written just now (age 0) aren't quiet yet, whereas a rename keeps the original
      // last-write time, so renamed files are quiet at once.
      if (c.copied) {
        folder.write("art/" + name, std::to_string(i), std::chrono::milliseconds(0));
        fs::remove(folder.root() / name);
      } else {
        fs::create_directories(folder.root() / "art");
        fs::rename(folder.root() / name, folder.root() / "art" / name);
      }
    }
    for (int i = c.moved; i < c.moved + c.deleted; ++i)
      fs::remove(folder.root() / ("f" + std::to_string(i) + ".txt"));
    // Uploads are expected in path order, in which art/f10.txt comes before art/f2.txt. Deletions
    // are sorted separately below, since only their set is checked.
    std::sort(moved_from.begin(), moved_from.end());
    std::sort(moved_to.begin(), moved_to.end());
    if (c.copied) {
      // Still being written: neither the copies nor the deletions go yet, and nothing is told.
      const auto quiet = folder.sync.quiet;
      // An hour-long quiet period makes the fresh copies count as still being written. The
      // original value is restored right after.
      folder.sync.quiet = std::chrono::hours(1);
      filesync_scan_and_send(folder.sync);
      EXPECT_TRUE(folder.outgoing().empty());
      EXPECT_TRUE(folder.notes().empty());
      folder.sync.quiet = quiet;
      for (const auto& to : moved_to) {
        // Setting the copies a minute back lets them pass the restored quiet period on the next
        // rescan.
        fs::last_write_time(folder.root() / to, fs::file_time_type::clock::now() - 1min);
      }
    }
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      filesync_scan_and_send(folder.sync);
      const auto sent = folder.outgoing();
      EXPECT_EQ(uploads(sent), round == 0 ? moved_to : std::vector<std::string>{});
      auto deleted = deletions(sent);
      std::sort(deleted.begin(), deleted.end());
      EXPECT_EQ(deleted, round == 0 ? moved_from : std::vector<std::string>{});
      EXPECT_EQ(folder.notes(),
                c.note ? std::vector<std::string>{*c.note} : std::vector<std::string>{});
      // Landing between rounds makes the second rescan start from what the host took in the first.
      folder.land();
    }
    // Every case ends with 21 agreed files. Twelve moved gives 21 - 12 + 12. One moved with 11
    // held gives 21 - 1 + 1, plus the 11 held files still agreed.
    EXPECT_EQ(folder.sync.known.size(), 21u);
  }
}

TEST(FileSyncUpload, OnlyFilesReallyGoneCountAsVanished) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool gone;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, true},
      {"its folder deleted", [](const fs::path& p) { fs::remove_all(p.parent_path()); }, true},
      {"its folder replaced by a file",
       [](const fs::path& p) {
         fs::remove_all(p.parent_path());
         std::ofstream(p.parent_path()) << "a file now";
       },
       true},
      {"turned into a link",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink("/etc/hostname", p);
       },
       false},
      {"its folder turned into a link",
       [](const fs::path& p) {
         fs::remove_all(p.parent_path());
         fs::create_directory_symlink("/tmp", p.parent_path());
       },
       false},
      {"grown past the size limit",
       [](const fs::path& p) { fs::resize_file(p, max_shared_file_bytes + 1); }, false},
      {"replaced by a pipe",
       [](const fs::path& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       false},
  };
  // The 20 numbered files plus dir/x.txt make 21 agreed files, so one vanished file stays far
  // below the guard's count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    auto files = numbered_files(20);
    files["dir/x.txt"] = "x";
    folder.agree(files);
    c.change(folder.root() / "dir" / "x.txt");
    filesync_scan_and_send(folder.sync);
    const auto sent = deletions(folder.outgoing());
    EXPECT_EQ(sent, c.gone ? std::vector<std::string>{"dir/x.txt"} : std::vector<std::string>{});
    EXPECT_EQ(folder.sync.known.contains("dir/x.txt"), !c.gone);
  }
  // Files grown past the size limit are no reason for the guard's note either: each is named
  // as one that can't be shared.
  SyncFolder folder;
  folder.agree(numbered_files(20));
  // Fifteen of 20 files vanishing would trip the guard. Oversized files instead get one note each
  // and no deletion.
  for (int i = 0; i < 15; ++i) {
    fs::resize_file(folder.root() / ("f" + std::to_string(i) + ".txt"), max_shared_file_bytes + 1);
  }
  filesync_scan_and_send(folder.sync);
  const auto notes = folder.notes();
  EXPECT_EQ(notes.size(), 15u);
  for (const auto& note : notes) {
    EXPECT_TRUE(note.ends_with(".txt can't be shared: it is larger than 512 MiB")) << note;
  }
}

}  // namespace
}  // namespace velmora
