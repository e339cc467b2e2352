// The shared project folder with real clients: listing, downloads in pieces, uploads with
// backups, deletions, refusals, and changes on the host's disk reaching everyone.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "base/rfc4648.hpp"
#include "relay/uploads.hpp"
#include "support/log_lines.hpp"
#include "support/session_helpers.hpp"
#include "support/share_harness.hpp"

namespace velmora::testing {
namespace {

constexpr std::size_t mib = 1048576;

std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return text;
}

TEST(SharedFiles, ListsAndDownloadsManyFilesAndALargeOneInPieces) {
  ShareHarness s;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    auto path = fmt::format("level{}/item_{:02}.tres", i % 4, i);
    expected[path] = pattern(100 + i * 37, i);
  }
  expected["big.bin"] = pattern(2 * mib + 12345, 99);
  expected["edge/exact.bin"] = pattern(mib, 3);
  expected["edge/one_more.bin"] = pattern(mib + 1, 4);
  expected["empty.txt"] = "";
  for (const auto& [path, content] : expected) s.project.write(path, content);
  s.project.write(".hidden/secret.txt", "no");
  s.project.write("scene.tmp", "no");
  s.project.write("addons/velmora/plugin.gd", "no");
  s.start();

  Joined ann = s.relay.must_join("Ann");
  ASSERT_TRUE(s.relay.send(ann, client::ListFiles{}));
  auto list = s.relay.receive_until<server::FilesList>(ann);
  EXPECT_EQ(hex_encode(list.tag), s.project.read(".godot/velmora_session"));
  ASSERT_EQ(list.files.size(), expected.size());
  auto next = expected.begin();
  for (const auto& entry : list.files) {
    SCOPED_TRACE(entry.path);
    EXPECT_EQ(entry.path, next->first);  // in path order
    EXPECT_EQ(entry.size, next->second.size());
    EXPECT_EQ(entry.hash, hash_of(next->second));
    ++next;
  }

  for (const auto& [path, content] : expected) {
    SCOPED_TRACE(path);
    auto pieces = s.download(ann, path);
    const std::size_t count = content.empty() ? 1 : (content.size() + mib - 1) / mib;
    ASSERT_EQ(pieces.size(), count);
    std::uint64_t offset = 0;
    for (const auto& piece : pieces) {
      EXPECT_EQ(piece.path, path);
      EXPECT_EQ(piece.offset, offset);
      EXPECT_EQ(piece.total, content.size());
      EXPECT_EQ(piece.hash, hash_of(content));
      EXPECT_LE(piece.data.size(), mib);
      offset += piece.data.size();
    }
    EXPECT_EQ(joined_content(pieces), content);
  }
}

TEST(SharedFiles, RequestsAreServedInTurnAndUnsharedPathsAreGone) {
  ShareHarness s;
  const auto first = pattern(3 * mib, 1);
  const auto second = pattern(2 * mib + 5, 2);
  s.project.write("first.bin", first);
  s.project.write("second.bin", second);
  s.project.write("a.tmp", "x");
  s.start();

  Joined ann = s.relay.must_join("Ann");
  for (auto path : {"first.bin", "a.tmp", ".godot/velmora_session", "missing.txt", "second.bin"}) {
    ASSERT_TRUE(s.relay.send(ann, client::GetFile{path}));
  }
  // Each file is sent whole before the next request is looked at.
  std::vector<std::string> order;
  std::string got_first, got_second;
  while (got_second.size() < second.size()) {
    auto message = s.relay.receive(ann);
    ASSERT_TRUE(message);
    if (auto* gone = std::get_if<server::FileGone>(&*message))
      order.push_back("gone " + gone->path);
    if (auto* piece = std::get_if<server::FileData>(&*message)) {
      if (order.empty() || order.back() != piece->path) order.push_back(piece->path);
      (piece->path == "first.bin" ? got_first : got_second)
          .append(piece->data.begin(), piece->data.end());
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"first.bin", "gone a.tmp", "gone .godot/velmora_session",
                                      "gone missing.txt", "second.bin"}));
  EXPECT_EQ(got_first, first);
  EXPECT_EQ(got_second, second);
}

TEST(SharedFiles, UploadReplacesTheFileKeepsABackupAndTellsEveryoneElse) {
  ShareHarness s;
  s.project.write("scripts/main.gd", "old content");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");
  Joined cy = s.relay.must_join("Cy");

  const auto content = pattern(300000, 5);
  s.upload(ann, "scripts/main.gd", content, 70000);
  s.upload(ann, "new/sub/f.txt", "fresh");
  // The uploader hears nothing about its own success; once its ping is answered, both uploads
  // have been handled and told.
  auto own = drain(s.relay, ann);
  EXPECT_TRUE(only<server::FileChanged>(own).empty());
  EXPECT_TRUE(only<server::FileRefused>(own).empty());
  for (Joined* other : {&bob, &cy}) {
    auto changes = only<server::FileChanged>(drain(s.relay, *other));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], (server::FileChanged{
                              "scripts/main.gd", ann.you,
                              FileEntry{"scripts/main.gd", content.size(), hash_of(content)}}));
    EXPECT_EQ(changes[1].path, "new/sub/f.txt");
    EXPECT_EQ(changes[1].from, ann.you);
  }

  EXPECT_EQ(s.project.read("scripts/main.gd"), content);
  EXPECT_EQ(s.project.read("new/sub/f.txt"), "fresh");
  EXPECT_EQ(s.project.backups_of("scripts/main.gd"), std::vector<std::string>{"old content"});
  EXPECT_TRUE(s.project.temp_files().empty());
  // The index already holds the new files: a rescan finds nothing to tell.
  EXPECT_TRUE(rescan_share(*s.folder).empty());
  EXPECT_EQ(lookup_shared_file(*s.folder, "new/sub/f.txt")->hash, hash_of("fresh"));
  // And a later listing offers them.
  auto pieces = s.download(bob, "scripts/main.gd");
  EXPECT_EQ(joined_content(pieces), content);
}

TEST(SharedFiles, AnUploadFinishedAfterItsSenderWasCutOffIsStillTold) {
  ShareHarness s;
  s.project.write("level.tscn", "old level");
  auto settings = quick_share_settings();
  settings.watch_period = std::chrono::hours(1);  // only the first walk, at once
  s.start(settings);
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");
  const auto content = pattern(3 * mib, 8);
  const std::size_t last = 2 * mib;
  for (std::size_t offset = 0; offset < last; offset += mib) {
    ASSERT_TRUE(s.relay.send(
        ann, client::PutFile{"level.tscn", hash_of(content), offset, content.size(),
                             bytes_of(std::string_view(content).substr(offset, mib))}));
  }
  drain(s.relay, ann);
  ASSERT_TRUE(s.relay.eventually([] { return blocking_jobs_in_flight() == 0; }));
  {
    // Hold the folder so that the last piece's job waits, then cut Ann off meanwhile.
    std::unique_lock hold(s.folder->state_mutex);
    ASSERT_TRUE(s.relay.send(ann, client::PutFile{"level.tscn", hash_of(content), last,
                                                  content.size(), bytes_of(content.substr(last))}));
    ASSERT_TRUE(s.relay.eventually([] { return blocking_jobs_in_flight() == 1; }));
    s.relay.relay->outbox(ann.you)->close();
  }
  auto change = s.relay.receive_until<server::FileChanged>(bob);
  EXPECT_EQ(change,
            (server::FileChanged{"level.tscn", ann.you,
                                 FileEntry{"level.tscn", content.size(), hash_of(content)}}));
  EXPECT_EQ(s.relay.receive_until<server::PeerLeft>(bob).id, ann.you);
  EXPECT_EQ(s.project.read("level.tscn"), content);
  EXPECT_TRUE(s.project.temp_files().empty());
}

TEST(SharedFiles, DamagedUploadReplacesNothingAndTellsOnlyTheSender) {
  ShareHarness s;
  s.project.write("a.txt", "keep me");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");

  s.upload(ann, "a.txt", "tampered", 3, hash_of("something else"));
  auto refused = only<server::FileRefused>(drain(s.relay, ann));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], (server::FileRefused{"a.txt", "the file arrived damaged"}));
  EXPECT_TRUE(only<server::FileChanged>(drain(s.relay, bob)).empty());
  EXPECT_EQ(s.project.read("a.txt"), "keep me");
  EXPECT_TRUE(s.project.backups_of("a.txt").empty());
  EXPECT_TRUE(s.project.temp_files().empty());

  // A good upload of the same path afterwards goes through and is told as usual.
  s.upload(ann, "a.txt", "good");
  EXPECT_EQ(s.relay.receive_until<server::FileChanged>(bob).path, "a.txt");
  EXPECT_EQ(s.project.read("a.txt"), "good");
}

// A change that replaces or deletes the host's "a.txt", sent by `who`.
struct HostFileChange {
  const char* name;
  std::function<void(ShareHarness&, Joined&, const std::string&)> send;
};

const HostFileChange host_file_changes[] = {
    {"an upload replaces it",
     [](ShareHarness& s, Joined& who, const std::string& path) {
       s.upload(who, path, "from the editor");
     }},
    {"a deletion removes it",
     [](ShareHarness& s, Joined& who, const std::string& path) {
       ASSERT_TRUE(s.relay.send(who, client::DeleteFile{path}));
     }},
};

// A tiny, full file system mounted at `at` (only where this process may mount one),
// unmounted when it is dropped.
struct TinyDisk {
  std::filesystem::path at;
  bool mounted = false;
  bool mount(std::filesystem::path where) {
    at = std::move(where);
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16k") == 0;
    return mounted;
  }
  ~TinyDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(SharedFiles, AHostFileThatCantBeBackedUpIsNeitherReplacedNorDeleted) {
  struct Blocker {
    const char* name;
    std::function<bool(ProjectDir&, TinyDisk&)> block;
    const char* error;
  };
  const Blocker blockers[] = {
      {"a file in the backup folder's place",
       [](ProjectDir& project, TinyDisk&) {
         project.write(".velmora_backup", "not a folder");
         return true;
       },
       "Not a directory"},
      {"the backup folder on another volume, a full one",
       [](ProjectDir& project, TinyDisk& disk) {
         return disk.mount(project.path() / ".velmora_backup");
       },
       "the backup folder is on another volume"},
  };
  const std::string hosts = pattern(64 << 10, 3);
  for (const auto& blocker : blockers) {
    for (const auto& change : host_file_changes) {
      SCOPED_TRACE(std::string(blocker.name) + ": " + change.name);
      ShareHarness s;
      TinyDisk disk;
      s.project.write("a.txt", hosts);
      if (!blocker.block(s.project, disk)) {
        std::printf("skipped \"%s\": this process can't mount a file system\n", blocker.name);
        continue;
      }
      s.start();
      Joined ann = s.relay.must_join("Ann");
      Joined bob = s.relay.must_join("Bob");

      change.send(s, ann, "a.txt");
      EXPECT_EQ(
          only<server::FileRefused>(drain(s.relay, ann)),
          (std::vector<server::FileRefused>{
              {"a.txt", fmt::format("couldn't back up the host's copy: {}", blocker.error)}}));
      EXPECT_TRUE(only<server::FileChanged>(drain(s.relay, bob)).empty());
      EXPECT_TRUE(s.project.read("a.txt") == hosts) << "the host's file was replaced or deleted";
      EXPECT_EQ(lookup_shared_file(*s.folder, "a.txt")->hash, hash_of(hosts));
      EXPECT_TRUE(s.project.temp_files().empty());
    }
  }
}

TEST(SharedFiles, AFileSavedOnTheHostWhileAChangeTakesItsPlaceStays) {
  // The host's copy is backed up before it is replaced or deleted; a program on the host saves
  // it while that backup is being written, the window in which the file looked at, backed up
  // and replaced can stop being the one on disk.
  struct Save {
    const char* name;
    std::function<void(ProjectDir&, const std::string&)> save;
  };
  const Save saves[] = {
      {"saved as a new file moved over it",
       [](ProjectDir& project, const std::string& text) {
         project.write("big.saving", text);
         std::filesystem::rename(project.path() / "big.saving", project.path() / "big.bin");
       }},
      {"saved in place",
       [](ProjectDir& project, const std::string& text) { project.write("big.bin", text); }},
  };
  const std::string hosts = pattern(24 * mib, 4);
  const std::string saved = "saved on the host meanwhile";
  // One case: its assertions end the case, not the table.
  auto run = [&](const HostFileChange& change, const Save& c) {
    ShareHarness s;
    s.project.write("big.bin", hosts);
    s.start();
    Joined ann = s.relay.must_join("Ann");
    Joined bob = s.relay.must_join("Bob");

    std::thread saver([&] {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      auto backed_up = [&] {
        std::error_code ignored;
        for (const auto& stamp :
             std::filesystem::directory_iterator(s.project.path() / ".velmora_backup", ignored)) {
          if (std::filesystem::exists(stamp.path() / "big.bin", ignored)) return true;
        }
        return false;
      };
      while (!backed_up() && std::chrono::steady_clock::now() < limit) {
      }
      c.save(s.project, saved);
    });
    change.send(s, ann, "big.bin");
    auto refused = only<server::FileRefused>(drain(s.relay, ann));
    saver.join();
    ASSERT_TRUE(s.project.exists("big.bin")) << "the save was deleted";
    ASSERT_TRUE(s.project.read("big.bin") == saved) << "the save was replaced";
    // Refused, unless the save came after the change was done; either way everyone hears of
    // the host's newer copy.
    for (const auto& r : refused) {
      EXPECT_EQ(r, (server::FileRefused{"big.bin", std::string(changed_on_host_reason)}));
    }
    while (true) {
      auto told = s.relay.receive_until<server::FileChanged>(bob);
      if (told.path == "big.bin" && told.entry && told.entry->hash == hash_of(saved)) break;
    }
    EXPECT_TRUE(s.project.temp_files().empty());
  };
  for (const auto& change : host_file_changes) {
    for (const auto& c : saves) {
      SCOPED_TRACE(std::string(change.name) + ": " + c.name);
      run(change, c);
    }
  }
}

TEST(SharedFiles, WritesThroughAHandleOpenAsTheHostsCopyLeavesLandInTheBackup) {
  // A program on the host saves big.bin in place, a piece at a time through one handle, and has
  // written its first piece when an editor's change takes the file out of the project: the rest
  // goes where the file went.
  std::vector<std::string> pieces;
  for (unsigned seed = 0; seed < 5; ++seed) pieces.push_back(pattern(256 << 10, seed));
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  for (const auto& change : host_file_changes) {
    SCOPED_TRACE(change.name);
    ShareHarness s;
    s.project.write("big.bin", "the host's copy before");
    s.start();
    Joined ann = s.relay.must_join("Ann");
    Joined bob = s.relay.must_join("Bob");
    std::ofstream writer(s.project.path() / "big.bin", std::ios::binary | std::ios::trunc);
    writer << pieces[0] << std::flush;
    change.send(s, ann, "big.bin");
    while (true) {
      // The host's own save may be announced first.
      auto told = s.relay.receive_until<server::FileChanged>(bob);
      if (told.path == "big.bin" && told.from != 0) break;
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) writer << pieces[i];
    writer.close();
    EXPECT_NE(s.project.read("big.bin"), whole);
    EXPECT_EQ(s.project.backups_of("big.bin"), std::vector<std::string>{whole});
    EXPECT_TRUE(s.project.temp_files().empty());
  }
}

TEST(SharedFiles, ChangesSentBackToBackAreAnsweredInTheirOrder) {
  // Sent without waiting, so that they arrive together: each is still taken as if alone.
  ShareHarness s;
  s.project.write("a.txt", "old a");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");
  const std::string a = pattern(3000, 1);
  s.upload(ann, "b.txt", "bee");
  ASSERT_TRUE(s.relay.send(ann, client::PutFile{"a.txt", hash_of(a), 0, a.size(),
                                                bytes_of(std::string_view(a).substr(0, 1000))}));
  ASSERT_TRUE(s.relay.send(ann, client::PutFile{"a.txt", hash_of(a), 2000, a.size(),
                                                bytes_of(std::string_view(a).substr(2000))}));
  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"never_there.txt"}));
  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"addons/velmora/plugin.gd"}));
  s.upload(ann, "c.txt", pattern(200000, 2), 50000);
  s.upload(ann, "d.txt", "dee", 65536, hash_of("something else"));
  s.upload(ann, "a.txt", a, 1000);
  EXPECT_EQ(s.relay.receive_until<server::FileChanged>(bob).path, "b.txt");
  EXPECT_EQ(s.relay.receive_until<server::FileChanged>(bob).path, "c.txt");
  EXPECT_EQ(s.relay.receive_until<server::FileChanged>(bob).path, "a.txt");
  EXPECT_EQ(
      only<server::FileRefused>(drain(s.relay, ann)),
      (std::vector<server::FileRefused>{{"a.txt", "upload out of order"},
                                        {"addons/velmora/plugin.gd", "that path isn't shared"},
                                        {"d.txt", "the file arrived damaged"}}));
  EXPECT_EQ(s.project.read("a.txt"), a);
  EXPECT_EQ(s.project.read("c.txt"), pattern(200000, 2));
  EXPECT_FALSE(s.project.exists("d.txt"));
  EXPECT_EQ(s.project.backups_of("a.txt"), std::vector<std::string>{"old a"});
  EXPECT_TRUE(s.project.temp_files().empty());
}

TEST(SharedFiles, ViewersCanNeitherUploadNorDelete) {
  ShareHarness s;
  s.project.write("a.txt", "a");
  s.project.write("b.txt", "b");
  s.start();
  Joined viewer = s.relay.must_join("Vic");
  Joined editor = s.relay.must_join("Ed");
  s.relay.set_role(viewer.you, Role::Viewer);
  const std::string content(1000, 'v');
  s.upload(viewer, "a.txt", content, 10);  // 100 pieces
  s.upload(viewer, "c.txt", "new");
  s.upload(viewer, "a.txt", "again");
  ASSERT_TRUE(s.relay.send(viewer, client::DeleteFile{"b.txt"}));
  auto refused = only<server::FileRefused>(drain(s.relay, viewer));
  const std::string reason = "viewers can't change files";
  EXPECT_EQ(refused,
            (std::vector<server::FileRefused>{
                {"a.txt", reason}, {"c.txt", reason}, {"a.txt", reason}, {"b.txt", reason}}));
  EXPECT_TRUE(only<server::FileChanged>(drain(s.relay, editor)).empty());
  EXPECT_EQ(s.project.read("a.txt"), "a");
  EXPECT_EQ(s.project.read("b.txt"), "b");
  EXPECT_FALSE(s.project.exists("c.txt"));
  EXPECT_FALSE(s.project.exists(".velmora_backup"));
}

TEST(SharedFiles, DeletionBacksUpPrunesAndTellsTheOthers) {
  ShareHarness s;
  s.project.write("dir/only.txt", "bye");
  s.project.write("keep.txt", "stay");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");

  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"dir/only.txt"}));
  auto change = s.relay.receive_until<server::FileChanged>(bob);
  EXPECT_EQ(change, (server::FileChanged{"dir/only.txt", ann.you, std::nullopt}));
  EXPECT_FALSE(s.project.exists("dir"));
  EXPECT_EQ(s.project.backups_of("dir/only.txt"), std::vector<std::string>{"bye"});
  EXPECT_FALSE(lookup_shared_file(*s.folder, "dir/only.txt"));

  // Gone already: nothing to say. Outside the share: refused.
  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"dir/only.txt"}));
  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"addons/velmora/x.gd"}));
  auto own = drain(s.relay, ann);
  EXPECT_EQ(only<server::FileRefused>(own),
            (std::vector<server::FileRefused>{{"addons/velmora/x.gd", "that path isn't shared"}}));
  EXPECT_TRUE(only<server::FileChanged>(own).empty());
  EXPECT_TRUE(only<server::FileChanged>(drain(s.relay, bob)).empty());
  EXPECT_EQ(s.project.read("keep.txt"), "stay");
}

TEST(SharedFiles, ChangesOnTheHostsDiskReachEveryClientWithinTheWatchPeriod) {
  ShareHarness s;
  s.project.write("changed.txt", "before");
  s.project.write("removed.txt", "soon gone");
  s.project.write("same.txt", "same");
  auto settings = quick_share_settings();
  settings.watch_period = std::chrono::milliseconds(300);
  s.start(settings);
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");
  drain(s.relay, ann);  // both are in before anything changes
  drain(s.relay, bob);

  s.project.write("changed.txt", "after!");
  std::filesystem::remove(s.project.path() / "removed.txt");
  s.project.write("zz/added.txt", "new");
  s.project.write("same.txt", "same");  // new time, same content: no change
  const auto written = std::chrono::steady_clock::now();
  for (Joined* who : {&ann, &bob}) {
    std::vector<server::FileChanged> changes;
    while (changes.size() < 3) changes.push_back(s.relay.receive_until<server::FileChanged>(*who));
    // Within one period, plus a walk and delivery.
    EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(1500));
    EXPECT_EQ(changes[0], (server::FileChanged{"changed.txt", 0,
                                               FileEntry{"changed.txt", 6, hash_of("after!")}}));
    EXPECT_EQ(changes[1], (server::FileChanged{"zz/added.txt", 0,
                                               FileEntry{"zz/added.txt", 3, hash_of("new")}}));
    EXPECT_EQ(changes[2], (server::FileChanged{"removed.txt", 0, std::nullopt}));  // removals last
  }
  // Nothing more: later walks see no difference.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(only<server::FileChanged>(drain(s.relay, ann)).empty());
}

/// What a client makes of one file's pieces: a piece at offset 0 starts the file again.
struct Assembled {
  std::string content;
  std::uint64_t total = 0;
  bool broken = false;  ///< a piece didn't continue the file
  void take(const server::FileData& piece) {
    if (piece.offset == 0) content.clear();
    if (piece.offset != content.size()) broken = true;
    content.append(piece.data.begin(), piece.data.end());
    total = piece.total;
  }
};

// The pieces of "a.bin" the client gets before the first piece of "b.txt".
Assembled receive_before_next_file(RelayHarness& relay, Joined& who) {
  Assembled a;
  while (true) {
    auto piece = relay.receive_until<server::FileData>(who);
    if (piece.path == "b.txt") return a;
    a.take(piece);
  }
}

ShareSettings settling_settings(std::chrono::milliseconds limit) {
  auto settings = quick_share_settings();
  settings.watch_period = std::chrono::hours(1);  // only the first walk: the watcher sees nothing
  settings.settle_period = std::chrono::milliseconds(20);
  settings.settle_limit = limit;
  return settings;
}

// A program on the host rewrites a file in place while it is sent: the file reads short, then
// ends up with the same bytes, which no walk reports.
TEST(SharedFiles, AFileRewrittenInPlaceWhileSentIsSentAgainWholeOnceItSettles) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t written;  ///< of it when the relay reads it
  };
  const Case cases[] = {
      {"a file of several pieces, mid-way", 3 * mib + 5, mib + mib / 2},
      {"a file of several pieces, just emptied", 2 * mib, 0},
      {"a small file", 100000, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    ShareHarness s;
    const auto content = pattern(c.size, 21);
    s.project.write("a.bin", content);
    s.project.write("b.txt", "after");
    s.start(settling_settings(std::chrono::seconds(20)));
    Joined ann = s.relay.must_join("Ann");
    const auto file = s.project.path() / "a.bin";
    {
      // No walk of the folder sees the rewrite, as one every 1.5 s may well not.
      std::lock_guard no_walks(s.folder->disk_mutex);
      std::filesystem::resize_file(file, c.written);  // the rewrite has begun
      ASSERT_TRUE(s.relay.send(ann, client::GetFile{"a.bin"}));
      ASSERT_TRUE(s.relay.send(ann, client::GetFile{"b.txt"}));
      const auto waiting = fmt::format(
          "a.bin changed while being sent to peer {}; waiting for it "
          "to settle",
          ann.you);
      ASSERT_TRUE(s.relay.eventually([&] { return log.has(waiting); }, std::chrono::seconds(10)));
      std::fstream rest(file, std::ios::binary | std::ios::in | std::ios::out);
      rest.seekp(static_cast<std::streamoff>(c.written));
      rest.write(content.data() + c.written, static_cast<std::streamsize>(c.size - c.written));
    }
    const Assembled a = receive_before_next_file(s.relay, ann);
    EXPECT_FALSE(a.broken);
    EXPECT_EQ(a.total, c.size);
    EXPECT_EQ(a.content, content);
  }
}

// A file that doesn't come back to its indexed size ends with its short piece, as before: the
// index moving on (the watcher tells everyone of the new version), or the time limit passing.
TEST(SharedFiles, AFileThatDoesntSettleEndsWithItsShortPiece) {
  for (const bool index_moves_on : {true, false}) {
    SCOPED_TRACE(index_moves_on ? "the index moves on" : "the time limit passes");
    LogLines log;
    ShareHarness s;
    const auto content = pattern(3 * mib, 22);
    s.project.write("a.bin", content);
    s.project.write("b.txt", "after");
    s.start(settling_settings(index_moves_on ? std::chrono::seconds(20)
                                             : std::chrono::milliseconds(200)));
    Joined ann = s.relay.must_join("Ann");
    {
      std::lock_guard no_walks(s.folder->disk_mutex);
      std::filesystem::resize_file(s.project.path() / "a.bin", 2 * mib + 7);
      ASSERT_TRUE(s.relay.send(ann, client::GetFile{"a.bin"}));
      ASSERT_TRUE(s.relay.send(ann, client::GetFile{"b.txt"}));
      ASSERT_TRUE(s.relay.eventually([&] { return log.has("a.bin changed while being sent"); }));
    }
    if (index_moves_on) {
      (void)rescan_share(*s.folder);  // unless the watcher's first walk, let through, did
      EXPECT_EQ(lookup_shared_file(*s.folder, "a.bin")->size, 2 * mib + 7);
    }
    const Assembled a = receive_before_next_file(s.relay, ann);
    EXPECT_FALSE(a.broken);
    EXPECT_EQ(a.total, content.size());
    EXPECT_EQ(a.content, content.substr(0, 2 * mib + 7));
  }
}

TEST(SharedFiles, WithoutASharedFolderListsAreOffAndChangesAreDropped) {
  ShareHarness s;  // never started
  Joined ann = s.relay.must_join("Ann");
  ASSERT_TRUE(s.relay.send(ann, client::GetFile{"a.txt"}));
  EXPECT_EQ(s.relay.receive_until<server::FileGone>(ann).path, "a.txt");
  ASSERT_TRUE(s.relay.send(ann, client::ListFiles{}));
  s.upload(ann, "a.txt", "x");
  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"a.txt"}));
  auto seen = drain(s.relay, ann);
  EXPECT_EQ(only<server::FilesOff>(seen),
            (std::vector<server::FilesOff>{{"this host isn't sharing project files"}}));
  EXPECT_TRUE(only<server::FileRefused>(seen).empty());
  EXPECT_FALSE(s.project.exists("a.txt"));
}

}  // namespace
}  // namespace velmora::testing
