// Downloads: pieces into temporary files, the SHA-256 check with its retries, broken transfers,
// backups, host changes and deletions, and the end of the first synchronisation.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <optional>

#include "platform/process_id.hpp"
#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Fills size bytes with lowercase letters stepping by 7 modulo 26. Index 0 gives 'a', 1 gives 'h'
// and 2 gives 'o', so a piece written at the wrong offset changes the content and fails its
// digest.
std::string pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  return content;
}

TEST(FileSyncDownload, PiecesArriveIntoATemporaryFileAndMoveIntoPlace) {
  SyncFolder folder;
  // 2,500,000 bytes arrive as pieces of 1,048,576 bytes: two full pieces and a last one of
  // 402,848.
  const std::string big = pattern(2500000);
  const auto asked = folder.list({entry_of("big.bin", big), entry_of("dir/empty.txt", "")});
  EXPECT_EQ(requested(asked), (std::vector<std::string>{"big.bin", "dir/empty.txt"}));
  // The first pieces are on disk under the download folder, not yet in place.
  server::FileData first{"big.bin", hash_of(big), 0, big.size(), bytes_of(big.substr(0, 1048576))};
  // The first piece goes into a temporary file named with the sync's temp prefix. The target path
  // stays absent until every byte is there.
  filesync_handle_message(folder.sync, first);
  EXPECT_FALSE(folder.exists("big.bin"));
  ASSERT_EQ(folder.temp_files().size(), 1u);
  EXPECT_TRUE(folder.temp_files()[0].starts_with(folder.sync.temp_prefix));
  // Offsets 1,048,576 and 2,097,152. The second of these completes the file, which is then moved
  // into place.
  for (std::size_t offset = 1048576; offset < big.size(); offset += 1048576) {
    auto part = big.substr(offset, 1048576);
    filesync_handle_message(
        folder.sync, server::FileData{"big.bin", hash_of(big), offset, big.size(), bytes_of(part)});
  }
  EXPECT_EQ(folder.read("big.bin"), big);
  // The first synchronisation stays open while dir/empty.txt is still wanted.
  EXPECT_EQ(folder.sync.state, FileSyncState::InitialSync);
  // Delivering the empty file ends the last wanted download. The state moves to InStep, its folder
  // is made and no temporary file is left.
  EXPECT_TRUE(folder.deliver("dir/empty.txt", "").empty());
  EXPECT_TRUE(folder.exists("dir/empty.txt"));
  EXPECT_TRUE(folder.temp_files().empty());
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  EXPECT_EQ(folder.sync.known.at("big.bin"), hash_of(big));
  const auto events = folder.events();
  // events[0] is not checked. Then comes one Progress per finished file, counting 1 of 2 and 2 of
  // 2 with big.size() as the byte figure. Synced follows with two files, then Changed naming both
  // paths.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1], FileSyncEvent(sync_event::Progress{1, 2, big.size()}));
  EXPECT_EQ(events[2], FileSyncEvent(sync_event::Progress{2, 2, big.size()}));
  EXPECT_EQ(events[3], FileSyncEvent(sync_event::Synced{2, 0, {}}));
  EXPECT_EQ(events[4], FileSyncEvent(sync_event::Changed{{"big.bin", "dir/empty.txt"}}));
}

TEST(FileSyncDownload, APlanAsksForAWindowOfDownloadsAndTheRestAsEarlierOnesEnd) {
  SyncFolder folder;
  // Forty files more than the window allows, so some of them have to wait for earlier downloads to
  // end.
  const std::size_t count = max_requests_in_flight + 40;
  std::map<std::string, std::string> host;  // path -> content
  std::vector<FileEntry> listed;
  for (std::size_t i = 0; i < count; ++i) {
    // The paths spread over seven folders and carry zero-padded numbers; the test relies on the
    // listing order following the index order.
    const std::string path = fmt::format("d{}/f{:04}.txt", i % 7, i);
    host[path] = fmt::format("content {}", i);
    listed.push_back(entry_of(path, host[path]));
  }
  std::deque<std::string> asked;
  // Appends every path that the returned messages request to asked, in order.
  auto ask = [&](const std::vector<ClientMessage>& messages) {
    for (const auto& path : requested(messages)) asked.push_back(path);
  };
  ask(folder.list(listed));
  // At first only the first max_requests_in_flight listed paths are asked for.
  ASSERT_EQ(asked.size(), max_requests_in_flight);
  EXPECT_EQ(asked.front(), listed.front().path);
  EXPECT_EQ(asked.back(), listed[max_requests_in_flight - 1].path);
  // Each ended download, whole or gone, lets the next planned one be asked for, in order.
  const std::string gone = asked.front();
  asked.pop_front();
  host.erase(gone);
  // FileGone ends one download without content, which frees a slot for the next listed path.
  ask(filesync_handle_message(folder.sync, server::FileGone{gone}));
  EXPECT_EQ(asked.back(), listed[max_requests_in_flight].path);
  // A file still waiting for its request changes on the host: it is asked for at once, and
  // not again when its turn comes. Another is deleted there: never asked for.
  const std::string changed = listed[count - 1].path, deleted = listed[count - 2].path;
  host[changed] = "changed on the host";
  // changed is the last listed path and still waits for its turn. A FileChanged for it asks for it
  // at once, under its new content.
  ask(filesync_handle_message(folder.sync,
                              server::FileChanged{changed, 0, entry_of(changed, host[changed])}));
  EXPECT_EQ(asked.back(), changed);
  host.erase(deleted);
  // A deletion announced for a waiting path drops it from the plan without any request.
  ask(filesync_handle_message(folder.sync, server::FileChanged{deleted, 0, std::nullopt}));
  std::vector<std::string> served{gone};
  // Serves the requests in order. Each delivery may free room for more, but the open requests
  // never exceed the window.
  while (!asked.empty()) {
    const std::string path = asked.front();
    asked.pop_front();
    served.push_back(path);
    ask(folder.deliver(path, host.at(path)));
    ASSERT_LE(asked.size(), max_requests_in_flight);
  }
  std::sort(served.begin(), served.end());
  // After sorting, no path appears twice, so the changed file was not asked for a second time when
  // its turn came.
  EXPECT_EQ(std::adjacent_find(served.begin(), served.end()), served.end());
  // count minus one: every path was served once and the deleted one never. gone is counted, though
  // it was answered with FileGone.
  EXPECT_EQ(served.size(), count - 1);
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  // The tree on disk equals the host map, which holds the changed content and lacks both gone and
  // deleted.
  EXPECT_EQ(tree_of(folder.root()), host);
}

TEST(FileSyncDownload, PiecesNobodyAskedForAreIgnored) {
  SyncFolder folder;
  // a.txt is agreed and nothing is being downloaded, so no piece is wanted.
  folder.agree({{"a.txt", "a"}});
  // b.txt was never listed and a.txt was never asked for, so neither delivery writes anything or
  // asks for more.
  EXPECT_TRUE(folder.deliver("b.txt", "b").empty());
  EXPECT_TRUE(folder.deliver("a.txt", "changed").empty());
  EXPECT_FALSE(folder.exists("b.txt"));
  EXPECT_EQ(folder.read("a.txt"), "a");
  EXPECT_TRUE(folder.temp_files().empty());
}

TEST(FileSyncDownload, AWrongDigestIsAskedForThreeMoreTimesThenAfterAWaitAndToldIfThatFailsToo) {
  SyncFolder folder;
  folder.write("a.txt", "my old copy");
  const FileEntry listed = entry_of("a.txt", "host");
  EXPECT_EQ(requested(folder.list({listed})), std::vector<std::string>{"a.txt"});
  // Four bytes of the right length whose content doesn't match the listed hash, so the digest
  // check fails.
  const server::FileData damaged{"a.txt", listed.hash, 0, 4, bytes_of("hoxt")};
  // Each of the first three failures asks for the file again and keeps the first synchronisation
  // open.
  for (int retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(requested(filesync_handle_message(folder.sync, damaged)),
              std::vector<std::string>{"a.txt"});
    EXPECT_EQ(folder.sync.state, FileSyncState::InitialSync);
  }
  // The first synchronisation ends without it; nothing is told while it is still asked for.
  EXPECT_TRUE(filesync_handle_message(folder.sync, damaged).empty());
  EXPECT_TRUE(folder.notes().empty());
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  // The local copy stays untouched and the failed temporary file is gone.
  EXPECT_EQ(folder.read("a.txt"), "my old copy");
  EXPECT_TRUE(folder.temp_files().empty());
  // The old local copy doesn't go up in place of the host's file.
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
  // Nor does an edit of it: the host's copy is asked for again at once.
  folder.write("a.txt", "edited");
  // An edit doesn't change that. retry_missed at the current time asks for the host's copy again.
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
  EXPECT_EQ(requested(filesync_retry_missed(folder.sync, std::chrono::steady_clock::now())),
            std::vector<std::string>{"a.txt"});
  // That try after the wait fails too: now it is told, once, and asked for again later.
  EXPECT_TRUE(filesync_handle_message(folder.sync, damaged).empty());
  EXPECT_EQ(folder.notes(),
            std::vector<std::string>{"a.txt kept changing while being sent; it is asked for "
                                     "again later"});
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  EXPECT_EQ(requested(filesync_retry_missed(folder.sync, later)),
            std::vector<std::string>{"a.txt"});
  // A further failure gives no second note, and two more minutes on, the file is asked for again.
  EXPECT_TRUE(filesync_handle_message(folder.sync, damaged).empty());
  EXPECT_TRUE(folder.notes().empty());
  EXPECT_EQ(requested(filesync_retry_missed(folder.sync, later + std::chrono::minutes(2))),
            std::vector<std::string>{"a.txt"});
  // The good copy finally lands. The local edit it replaces goes to a backup.
  EXPECT_TRUE(folder.deliver("a.txt", "host").empty());
  EXPECT_EQ(folder.read("a.txt"), "host");
  EXPECT_EQ(folder.backup_of("a.txt"), "edited");
}

// A file changing on the host while it is sent arrives damaged, or in pieces of two versions;
// the host then announces the version it settled on. That version comes: nothing was skipped,
// and nothing is told.
TEST(FileSyncDownload, ADownloadTheHostMovedOnFromEndsUntoldAndTheNewerVersionLands) {
  // newer differs from first in both length and content, so pieces taken from both versions match
  // neither digest.
  const std::string first = pattern(3000), newer = "newer " + pattern(2000);
  const FileEntry first_entry = entry_of("a.txt", first), newer_entry = entry_of("a.txt", newer);
  const server::FileChanged announced{"a.txt", 0, newer_entry};
  // head is the first 1,000 bytes of the first version, sent under its hash and its size of 3,000.
  const server::FileData head{"a.txt", first_entry.hash, 0, first.size(),
                              bytes_of(first.substr(0, 1000))};
  // The rest of the transfer, read from the file as the host's program rewrote it.
  const server::FileData mixed_tail{"a.txt", first_entry.hash, 1000, first.size(),
                                    bytes_of(newer.substr(0, 2000))};
  // damaged is 3,000 bytes whose first 2,000 come from newer and the rest from first.
  const server::FileData damaged{"a.txt", first_entry.hash, 0, first.size(),
                                 bytes_of(newer.substr(0, 2000) + first.substr(2000))};
  struct Case {
    const char* name;
    bool in_step;  // else during the first synchronisation
    std::function<void(SyncFolder&)> arrive;
  };
  const Case cases[] = {
      {"announced while the transfer went on, in step", true,
       [&](SyncFolder& f) {
         filesync_handle_message(f.sync, head);
         EXPECT_EQ(requested(filesync_handle_message(f.sync, announced)),
                   std::vector<std::string>{"a.txt"});
         EXPECT_TRUE(filesync_handle_message(f.sync, mixed_tail).empty());
       }},
      {"announced while the transfer went on, in the first synchronisation", false,
       [&](SyncFolder& f) {
         filesync_handle_message(f.sync, head);
         EXPECT_EQ(requested(filesync_handle_message(f.sync, announced)),
                   std::vector<std::string>{"a.txt"});
         EXPECT_TRUE(filesync_handle_message(f.sync, mixed_tail).empty());
       }},
      {"announced after every try at once came damaged", true,
       [&](SyncFolder& f) {
         // Every allowed retry fails at once, and one more damaged answer asks for nothing. The
         // later announcement still asks for the file again.
         for (std::uint32_t retry = 1; retry <= max_download_retries; ++retry) {
           EXPECT_EQ(requested(filesync_handle_message(f.sync, damaged)),
                     std::vector<std::string>{"a.txt"});
         }
         EXPECT_TRUE(filesync_handle_message(f.sync, damaged).empty());
         EXPECT_EQ(requested(filesync_handle_message(f.sync, announced)),
                   std::vector<std::string>{"a.txt"});
       }},
      {"announced after every try at once stalled", true,
       [&](SyncFolder& f) {
         // Each answer stops short, and the downloads make no progress for the stall limit.
         auto stall = [&] {
           // Each round sends head, then checks for a stall one stall limit from now, when the
           // transfer has made no progress.
           filesync_handle_message(f.sync, head);
           return filesync_ask_again_stalled(f.sync,
                                             std::chrono::steady_clock::now() + f.sync.stall_limit);
         };
         for (std::uint32_t retry = 1; retry <= max_download_retries; ++retry) {
           EXPECT_EQ(requested(stall()), std::vector<std::string>{"a.txt"});
         }
         // With the retries used up, a stall asks for nothing more until the announcement comes.
         EXPECT_TRUE(stall().empty());
         EXPECT_EQ(requested(filesync_handle_message(f.sync, announced)),
                   std::vector<std::string>{"a.txt"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    // In step, a.txt is agreed and then changed on the host to the first version, which is asked
    // for. Otherwise a local copy exists and the first version is listed during the first
    // synchronisation.
    if (c.in_step) {
      folder.agree({{"a.txt", "agreed"}});
      EXPECT_EQ(requested(filesync_handle_message(folder.sync,
                                                  server::FileChanged{"a.txt", 0, first_entry})),
                std::vector<std::string>{"a.txt"});
    } else {
      folder.write("a.txt", "agreed");
      folder.list({first_entry});
    }
    c.arrive(folder);
    // Whatever failed on the way, no note was given, because the newer version was announced.
    EXPECT_TRUE(folder.notes().empty());
    EXPECT_TRUE(folder.deliver("a.txt", newer).empty());
    EXPECT_EQ(folder.read("a.txt"), newer);
    EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
    // missed, held and incoming are all empty, and a retry five minutes on asks for nothing. No
    // trace of the abandoned transfer is left to bring a later request or note.
    EXPECT_TRUE(folder.sync.missed.empty());
    EXPECT_TRUE(folder.sync.held.empty());
    EXPECT_TRUE(filesync_retry_missed(folder.sync,
                                      std::chrono::steady_clock::now() + std::chrono::minutes(5))
                    .empty());
    EXPECT_TRUE(folder.notes().empty());
    EXPECT_TRUE(folder.sync.incoming.empty());
  }
}

TEST(FileSyncDownload, ABrokenTransferIsDroppedAndAskedForAgain) {
  const std::string content = "0123456789";
  const Hash32 hash = hash_of(content);
  // huge is the largest 64-bit unsigned value, so an offset just below it overflows once a piece's
  // length is added.
  constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    server::FileData second;  // after a good first piece of 4 bytes
  };
  // After the good first piece of four bytes, each second piece breaks the transfer. It may skip
  // byte 4, repeat from offset 2, name another hash or total, or run past ten bytes. The last
  // offset sits near the top, so offset plus length overflows.
  const Case cases[] = {
      {"a gap", {"f.bin", hash, 5, 10, bytes_of("56789")}},
      {"a repeat", {"f.bin", hash, 0 + 2, 10, bytes_of("23456789")}},
      {"another hash", {"f.bin", hash_of("x"), 4, 10, bytes_of("456789")}},
      {"another total", {"f.bin", hash, 4, 11, bytes_of("456789")}},
      {"past the announced size", {"f.bin", hash, 4, 10, bytes_of("4567890")}},
      {"an offset near the top", {"f.bin", hash, huge - 2, 10, bytes_of("456")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.list({entry_of("f.bin", content)});
    filesync_handle_message(folder.sync, server::FileData{"f.bin", hash, 0, 10, bytes_of("0123")});
    // The broken piece drops the transfer and deletes its temporary file, and the file is asked
    // for again.
    EXPECT_EQ(requested(filesync_handle_message(folder.sync, c.second)),
              std::vector<std::string>{"f.bin"});
    EXPECT_TRUE(folder.temp_files().empty());
    EXPECT_TRUE(folder.sync.incoming.empty());
    // The rest of the broken transfer is ignored; the new one arrives whole.
    filesync_handle_message(folder.sync,
                            server::FileData{"f.bin", hash, 4, 10, bytes_of("456789")});
    // The piece at offset 4 without a fresh start belongs to the dropped transfer, so nothing is
    // written.
    EXPECT_FALSE(folder.exists("f.bin"));
    EXPECT_TRUE(folder.deliver("f.bin", content).empty());
    EXPECT_EQ(folder.read("f.bin"), content);
    EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  }
}

// The host stopped sending a file short (it read short while a program rewrote it with the same
// bytes, which no walk reports): nothing more comes for it, and nothing tells of a change.
TEST(FileSyncDownload, ADownloadThatStopsShortIsAskedForAgainAfterTheStallLimit) {
  using Clock = std::chrono::steady_clock;
  const std::string content = pattern(2500000);
  SyncFolder folder;
  folder.list({entry_of("big.bin", content), entry_of("small.txt", "s")});
  const Hash32 hash = hash_of(content);
  // The first piece of big.bin arrives and small.txt then lands whole, so only big.bin stays in
  // flight.
  filesync_handle_message(folder.sync, server::FileData{"big.bin", hash, 0, content.size(),
                                                        bytes_of(content.substr(0, 1048576))});
  folder.deliver("small.txt", "s");
  // Progress came just now: nothing is late yet.
  EXPECT_TRUE(filesync_ask_again_stalled(folder.sync, Clock::now()).empty());
  // late is one stall limit after now, when big.bin has made no progress for the whole limit.
  const auto late = Clock::now() + folder.sync.stall_limit;
  // Only big.bin is asked for again, because small.txt has already landed.
  EXPECT_EQ(requested(filesync_ask_again_stalled(folder.sync, late)),
            std::vector<std::string>{"big.bin"});
  // Nothing more until the downloads stall again.
  EXPECT_TRUE(filesync_ask_again_stalled(folder.sync, late).empty());
  // The new transfer starts the file again.
  EXPECT_TRUE(folder.deliver("big.bin", content).empty());
  EXPECT_EQ(folder.read("big.bin"), content);
  EXPECT_TRUE(folder.temp_files().empty());
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  // Once the new transfer completes nothing is in flight, so even a later stall check asks for
  // nothing.
  EXPECT_TRUE(filesync_ask_again_stalled(folder.sync, late + folder.sync.stall_limit).empty());
}

TEST(FileSyncDownload, AStalledDownloadIsAskedForThreeTimesThenAfterAWaitAndTheFirstSyncEnds) {
  using Clock = std::chrono::steady_clock;
  SyncFolder folder;
  folder.write("a.txt", "my old copy");
  folder.list({entry_of("a.txt", "host")});
  const Hash32 hash = hash_of("host");
  auto now = Clock::now();
  for (int retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    // Each answer stops short.
    filesync_handle_message(folder.sync, server::FileData{"a.txt", hash, 0, 4, bytes_of("ho")});
    // now moves a stall limit ahead each round, which makes the partial transfer count as stalled.
    now = Clock::now() + folder.sync.stall_limit;
    EXPECT_EQ(requested(filesync_ask_again_stalled(folder.sync, now)),
              std::vector<std::string>{"a.txt"});
    EXPECT_EQ(folder.sync.state, FileSyncState::InitialSync);
  }
  now += folder.sync.stall_limit;
  // The fourth stall asks for nothing, ends the first synchronisation and, as with a wrong digest,
  // gives no note yet.
  EXPECT_TRUE(filesync_ask_again_stalled(folder.sync, now).empty());
  EXPECT_TRUE(folder.notes().empty());
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  EXPECT_EQ(folder.read("a.txt"), "my old copy");
  // The old local copy doesn't go up in place of the host's file.
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
  // It is asked for again after a wait; when that try stalls too, it is told, once.
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  EXPECT_EQ(requested(filesync_retry_missed(folder.sync, later)),
            std::vector<std::string>{"a.txt"});
  filesync_handle_message(folder.sync, server::FileData{"a.txt", hash, 0, 4, bytes_of("ho")});
  // The delayed try stalls as well, so the one note is given now and the local copy stays.
  EXPECT_TRUE(filesync_ask_again_stalled(folder.sync, later + folder.sync.stall_limit).empty());
  EXPECT_EQ(folder.notes(),
            std::vector<std::string>{"a.txt stopped arriving from the host; it is asked for "
                                     "again later"});
  EXPECT_EQ(folder.read("a.txt"), "my old copy");
}

// On a slow link a piece may take longer than the stall limit: the transfer under way still
// ends, and the one asked for again finds nothing wanted.
TEST(FileSyncDownload, ATransferStillArrivingAfterTheStallLimitEndsAndTheNewOneIsIgnored) {
  using Clock = std::chrono::steady_clock;
  const std::string content = pattern(2500000);
  SyncFolder folder;
  folder.list({entry_of("big.bin", content)});
  const Hash32 hash = hash_of(content);
  filesync_handle_message(folder.sync, server::FileData{"big.bin", hash, 0, content.size(),
                                                        bytes_of(content.substr(0, 1048576))});
  // The stall check asks for big.bin anew while the old transfer is still arriving.
  EXPECT_EQ(
      requested(filesync_ask_again_stalled(folder.sync, Clock::now() + folder.sync.stall_limit)),
      std::vector<std::string>{"big.bin"});
  // The rest of the old transfer still completes the file.
  for (std::size_t offset = 1048576; offset < content.size(); offset += 1048576) {
    filesync_handle_message(folder.sync,
                            server::FileData{"big.bin", hash, offset, content.size(),
                                             bytes_of(content.substr(offset, 1048576))});
  }
  EXPECT_EQ(folder.read("big.bin"), content);
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  // The transfer asked for again then finds nothing wanted and writes nothing.
  EXPECT_TRUE(folder.deliver("big.bin", content).empty());
  EXPECT_TRUE(folder.temp_files().empty());
  // The file counts as downloaded once, not twice.
  EXPECT_EQ(folder.sync.downloaded, 1u);
}

TEST(FileSyncDownload, AStalledDownloadIsAskedForAsTheHostListsItNow) {
  using Clock = std::chrono::steady_clock;
  SyncFolder folder;
  folder.agree({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  filesync_handle_message(folder.sync, server::FileChanged{"a.txt", 0, entry_of("a.txt", "a2")});
  filesync_handle_message(folder.sync, server::FileChanged{"b.txt", 0, entry_of("b.txt", "b2")});
  filesync_handle_message(folder.sync, server::FileChanged{"c.txt", 0, entry_of("c.txt", "c2")});
  // The answers went astray; meanwhile the host changed b.txt again, and deleted c.txt with a
  // message that never arrived either (the list is as the host's list says).
  folder.sync.host_files["b.txt"] = entry_of("b.txt", "b3");
  folder.sync.host_files.erase("c.txt");
  const auto late = Clock::now() + folder.sync.stall_limit;
  // What is asked for again follows the host list as it is now: a.txt and b.txt, but not c.txt,
  // which is gone from it.
  EXPECT_EQ(requested(filesync_ask_again_stalled(folder.sync, late)),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  // b.txt is now wanted under b3's hash, not b2's.
  EXPECT_EQ(folder.sync.wanted.at("b.txt"), hash_of("b3"));
  EXPECT_FALSE(folder.sync.wanted.contains("c.txt"));
  folder.deliver("a.txt", "a2");
  folder.deliver("b.txt", "b3");
  EXPECT_EQ(folder.read("a.txt"), "a2");
  EXPECT_EQ(folder.read("b.txt"), "b3");
  EXPECT_TRUE(folder.sync.wanted.empty());
}

TEST(FileSyncDownload, PlannedDownloadsNotAskedForYetAreNotLate) {
  using Clock = std::chrono::steady_clock;
  SyncFolder folder;
  std::vector<FileEntry> listed;
  for (std::size_t i = 0; i < max_requests_in_flight + 5; ++i) {
    listed.push_back(entry_of(fmt::format("f{:04}.txt", i), "x"));
  }
  // The listing asks only for the window; the five files after it wait.
  EXPECT_EQ(requested(folder.list(listed)).size(), max_requests_in_flight);
  // Every request goes astray: the same window is asked for again, and only it.
  const auto again =
      requested(filesync_ask_again_stalled(folder.sync, Clock::now() + folder.sync.stall_limit));
  // The stall check asks again for exactly the window; the five planned files not yet asked for
  // don't count as late.
  ASSERT_EQ(again.size(), max_requests_in_flight);
  EXPECT_EQ(again.front(), listed.front().path);
  EXPECT_EQ(again.back(), listed[max_requests_in_flight - 1].path);
}

TEST(FileSyncDownload, AnAnnouncedSizeBeyondTheLimitAllocatesAndWritesNothing) {
  SyncFolder folder;
  const FileEntry listed = entry_of("f.bin", "x");
  folder.list({listed});
  // Sizes one past max_shared_file_bytes and at the 64-bit maximum create no temporary file and
  // allocate nothing.
  for (std::uint64_t total :
       {max_shared_file_bytes + 1, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(total);
    const server::FileData piece{"f.bin", listed.hash, 0, total, bytes_of("x")};
    filesync_handle_message(folder.sync, piece);
    EXPECT_TRUE(folder.temp_files().empty());
  }
  // Two more pieces claiming 1u << 30 bytes and carrying none. Together with the two above they
  // are four failed answers.
  filesync_handle_message(folder.sync, server::FileData{"f.bin", listed.hash, 0, 1u << 30, {}});
  filesync_handle_message(folder.sync, server::FileData{"f.bin", listed.hash, 0, 1u << 30, {}});
  // Every retry is used up: the first synchronisation ends without the file.
  EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
  EXPECT_FALSE(folder.exists("f.bin"));
}

TEST(FileSyncDownload, DroppedDownloadsNeverHoldUpTheFirstSync) {
  struct Case {
    const char* name;
    std::function<void(SyncFolder&)> drop;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"the host has no such file",
       [](SyncFolder& f) { filesync_handle_message(f.sync, server::FileGone{"a.txt"}); },
       {}},
      {"the host deleted it meanwhile",
       [](SyncFolder& f) {
         filesync_handle_message(f.sync, server::FileChanged{"a.txt", 0, std::nullopt});
       },
       {}},
      {"the download folder can't be made",
       [](SyncFolder& f) {
         fs::remove_all(f.root() / ".godot");
         f.write(".godot", "a file where the folder goes");
         f.deliver("a.txt", "host");
       },
       {"couldn't save a.txt: Not a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    // b.txt lands at once, so only a.txt keeps the first synchronisation open.
    folder.list({entry_of("a.txt", "host"), entry_of("b.txt", "b")});
    folder.deliver("b.txt", "b");
    ASSERT_EQ(folder.sync.state, FileSyncState::InitialSync);
    folder.events();
    c.drop(folder);
    // Each way of dropping a.txt ends the first synchronisation, and nothing stays wanted.
    EXPECT_EQ(folder.sync.state, FileSyncState::InStep);
    EXPECT_TRUE(folder.sync.wanted.empty());
    EXPECT_EQ(folder.notes(), c.notes);
    EXPECT_TRUE(folder.temp_files().empty());
  }
}

TEST(FileSyncDownload, NoTemporaryFileOutlivesItsSynchronisation) {
  SyncFolder folder;
  // Three files are left over: a download named for another process id, an upload, and a download
  // named for this process's id.
  folder.write(".godot/velmora_tmp/dl-999999999-1", "a crashed run's download");
  folder.write(".godot/velmora_tmp/up-3-1", "the relay's upload");
  const std::string own = fmt::format("dl-{}-77", platform::current_process_id());
  folder.write(std::string(".godot/velmora_tmp/") + own, "a download still running here");
  {
    // Creating the sync removes the other process's download but keeps the upload and the name
    // carrying this process's id.
    FileSync sync = filesync_new(folder.root(), folder.open);
    auto kept = folder.temp_files();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{own, "up-3-1"}));
    filesync_handle_message(sync, server::FilesList{{}, {entry_of("a.txt", "abcd")}});
    filesync_handle_message(sync, server::FileData{"a.txt", hash_of("abcd"), 0, 4, bytes_of("ab")});
    // A partial download adds one temporary file to the two kept.
    EXPECT_EQ(folder.temp_files().size(), 3u);
    // A new first piece starts the file over in a fresh temporary file.
    filesync_handle_message(sync, server::FileData{"a.txt", hash_of("abcd"), 0, 4, bytes_of("a")});
    EXPECT_EQ(folder.temp_files().size(), 3u);
  }  // the connection ends mid-download
  // When the sync is destroyed its temporary file is removed, and only the two kept files remain.
  auto left = folder.temp_files();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{own, "up-3-1"}));
}

TEST(FileSyncDownload, ALeftoverAtTheNextTemporaryNameIsEmptiedFirst) {
  // An earlier process of the same id left a longer file at the name the next download takes.
  SyncFolder folder;
  folder.list({entry_of("a.txt", "abcd"), entry_of("b.txt", "xy")});
  filesync_handle_message(folder.sync,
                          server::FileData{"a.txt", hash_of("abcd"), 0, 4, bytes_of("ab")});
  const auto names = folder.temp_files();
  ASSERT_EQ(names.size(), 1u);
  // The temporary name ends in a number after its last dash; the next download takes that number
  // plus one.
  const auto dash = names.front().rfind('-');
  const auto number = std::stoull(names.front().substr(dash + 1));
  const std::string leftover = names.front().substr(0, dash + 1) + std::to_string(number + 1);
  // A longer file already sits at that name. Had it not been emptied, its extra bytes would break
  // b.txt's digest.
  folder.write(std::string(download_folder_path) + "/" + leftover, "a much longer leftover");
  EXPECT_TRUE(folder.deliver("b.txt", "xy").empty());
  EXPECT_EQ(folder.read("b.txt"), "xy");
  EXPECT_TRUE(folder.notes().empty());
}

TEST(FileSyncDownload, TwoConnectionsOfOneProjectNeverShareATemporaryFile) {
  SyncFolder folder;
  // Held in an optional so the first connection's sync can be destroyed partway through.
  auto ending = std::make_optional(filesync_new(folder.root(), folder.open));
  FileSync next = filesync_new(folder.root(), folder.open);
  for (FileSync* sync : {&*ending, &next}) {
    filesync_handle_message(*sync, server::FilesList{{}, {entry_of("a.txt", "abcd")}});
    filesync_handle_message(*sync,
                            server::FileData{"a.txt", hash_of("abcd"), 0, 4, bytes_of("ab")});
  }
  // Each connection writes its own temporary file.
  EXPECT_EQ(folder.temp_files().size(), 2u);
  ending.reset();  // the old connection's thread ends, dropping its download
  // The second connection finishes in its own file, which the first one's teardown left alone.
  filesync_handle_message(next, server::FileData{"a.txt", hash_of("abcd"), 2, 4, bytes_of("cd")});
  EXPECT_EQ(folder.read("a.txt"), "abcd");
  EXPECT_EQ(next.state, FileSyncState::InStep);
  EXPECT_TRUE(folder.temp_files().empty());
}

TEST(FileSyncDownload, BackupsOnlyWhereLocalContentWouldBeLost) {
  struct Case {
    const char* name;
    bool edit_locally;
    bool expect_backup;
  };
  const Case cases[] = {
      {"replacing the agreed content makes no backup", false, false},
      {"replacing a local edit backs it up", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{"a.txt", "agreed"}});
    if (c.edit_locally) folder.write("a.txt", "my edit");
    // The host's change is asked for whether or not there was a local edit.
    const auto asked = filesync_handle_message(
        folder.sync, server::FileChanged{"a.txt", 2, entry_of("a.txt", "host's")});
    EXPECT_EQ(requested(asked), std::vector<std::string>{"a.txt"});
    folder.deliver("a.txt", "host's");
    EXPECT_EQ(folder.read("a.txt"), "host's");
    // backup_dir is set only when local content that differed from the agreed one was replaced.
    EXPECT_EQ(folder.sync.backup_dir.has_value(), c.expect_backup);
    if (c.expect_backup) {
      EXPECT_EQ(tree_of(*folder.sync.backup_dir).at("a.txt"), "my edit");
    }
  }
  // During the first synchronisation every replaced file is backed up, all under one stamp.
  SyncFolder first;
  // During the first synchronisation both local files differ from what the host lists.
  first.write("a.txt", "mine a");
  first.write("b/c.txt", "mine c");
  first.list({entry_of("a.txt", "host a"), entry_of("b/c.txt", "host c")});
  first.deliver("a.txt", "host a");
  first.deliver("b/c.txt", "host c");
  ASSERT_TRUE(first.sync.backup_dir);
  EXPECT_EQ(tree_of(*first.sync.backup_dir),
            (std::map<std::string, std::string>{{"a.txt", "mine a"}, {"b/c.txt", "mine c"}}));
  // .velmora_backup holds exactly one entry, the single stamped folder that took both backups.
  EXPECT_EQ(std::distance(fs::directory_iterator(first.root() / ".velmora_backup"),
                          fs::directory_iterator()),
            1);
}

TEST(FileSyncDownload, HostChangesToOpenFilesLeaveThemAlone) {
  SyncFolder folder;
  folder.agree({{"open.gd", "agreed"}, {"doomed.gd", "agreed"}});
  // Both files are marked open in the editor.
  set_path_open(*folder.open, "open.gd", true);
  set_path_open(*folder.open, "doomed.gd", true);
  folder.write("open.gd", "unsaved in the editor");
  // A host change to an open file asks for nothing.
  EXPECT_TRUE(filesync_handle_message(folder.sync,
                                      server::FileChanged{"open.gd", 2, entry_of("open.gd", "new")})
                  .empty());
  // A host deletion of an open file is left undone too.
  filesync_handle_message(folder.sync, server::FileChanged{"doomed.gd", 2, std::nullopt});
  EXPECT_EQ(folder.read("open.gd"), "unsaved in the editor");
  EXPECT_EQ(folder.read("doomed.gd"), "agreed");
  // The editor's copy is what later saves build on.
  EXPECT_EQ(folder.sync.known.at("open.gd"), hash_of("unsaved in the editor"));
}

TEST(FileSyncDownload, ADownloadReplacesOnlyARegularFileAndMakesMissingFolders) {
  SyncFolder folder;
  folder.agree({{"keep.txt", "agreed"}});
  TempDir outside;
  const auto target = outside.write("target.txt", "outside");
  // link.txt is a link to a file outside the project, and folder.txt is a real directory.
  fs::create_symlink(target, folder.root() / "link.txt");
  fs::create_directories(folder.root() / "folder.txt");
  for (const std::string path : {"link.txt", "folder.txt", "new/deep/file.txt"}) {
    // Each path is changed on the host and delivered. The delivery asks for nothing more, even
    // where the replacement is refused.
    filesync_handle_message(folder.sync, server::FileChanged{path, 2, entry_of(path, "host")});
    EXPECT_TRUE(folder.deliver(path, "host").empty());
  }
  // The outside target still holds its text, and the link and the directory are still in place.
  EXPECT_EQ(outside.read("target.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(folder.root() / "link.txt"));
  EXPECT_TRUE(fs::is_directory(folder.root() / "folder.txt"));
  EXPECT_EQ(folder.read("new/deep/file.txt"), "host");
  EXPECT_EQ(folder.sync.known.at("new/deep/file.txt"), hash_of("host"));
  // link.txt is not recorded as known, because it was never replaced.
  EXPECT_FALSE(folder.sync.known.contains("link.txt"));
  EXPECT_TRUE(folder.temp_files().empty());
  // One note per refused replacement; the new deep file got its folders made and raised none.
  EXPECT_EQ(folder.notes(), (std::vector<std::string>{
                                "couldn't replace link.txt: that path goes through a symbolic link",
                                "couldn't replace folder.txt: that path isn't a regular file"}));
}

TEST(FileSyncDownload, HostDeletionsRemoveLocalFilesWithBackupsOfLocalEdits) {
  SyncFolder folder;
  folder.agree({{"a/agreed.txt", "agreed"}, {"edited.txt", "agreed"}});
  folder.write("edited.txt", "my edit");
  filesync_handle_message(folder.sync, server::FileChanged{"a/agreed.txt", 2, std::nullopt});
  filesync_handle_message(folder.sync, server::FileChanged{"edited.txt", 2, std::nullopt});
  // Removing the only file under a leaves that folder empty, and the folder goes too.
  EXPECT_FALSE(folder.exists("a"));
  EXPECT_FALSE(folder.exists("edited.txt"));
  ASSERT_TRUE(folder.sync.backup_dir);
  // Only the edited file is backed up; agreed content is not copied.
  EXPECT_EQ(tree_of(*folder.sync.backup_dir),
            (std::map<std::string, std::string>{{"edited.txt", "my edit"}}));
  // Both deleted paths leave known.
  EXPECT_TRUE(folder.sync.known.empty());
  EXPECT_EQ(folder.events().back(),
            FileSyncEvent(sync_event::Changed{{"a/agreed.txt", "edited.txt"}}));
}

TEST(FileSyncDownload, RefusalsAndTheHostStoppingAreNotes) {
  SyncFolder folder;
  // FilesOff turns the sync off, and its reason becomes a note.
  filesync_handle_message(folder.sync, server::FilesOff{"this host isn't sharing project files"});
  EXPECT_EQ(folder.sync.state, FileSyncState::Off);
  // A refusal is told as a note, even with the sync off.
  filesync_handle_message(folder.sync, server::FileRefused{"a.txt", "viewers can't change files"});
  EXPECT_EQ(folder.notes(),
            (std::vector<std::string>{"this host isn't sharing project files",
                                      "the host didn't take a.txt: viewers can't change files"}));
  // A list after that is not taken.
  EXPECT_TRUE(folder.list({entry_of("a.txt", "a")}).empty());
  // An ignored list leaves the state Off.
  EXPECT_EQ(folder.sync.state, FileSyncState::Off);
}

}  // namespace
}  // namespace velmora
