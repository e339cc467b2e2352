// A file that becomes a folder of the same name, or a folder that becomes a file: the deletion
// that makes room goes up before the uploads it makes room for, and an upload the host refuses
// isn't counted as agreed: it goes up again once the way may be clear.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The messages of one rescan as "put <path>" and "delete <path>", in order.
std::vector<std::string> rescan_sends(SyncFolder& folder) {
  filesync_scan_and_send(folder.sync);
  std::vector<std::string> sent;
  for (const auto& message : folder.outgoing()) {
    if (const auto* put = std::get_if<client::PutFile>(&message)) {
      if (put->offset == 0) sent.push_back("put " + put->path);
    } else if (const auto* deletion = std::get_if<client::DeleteFile>(&message)) {
      sent.push_back("delete " + deletion->path);
    }
  }
  return sent;
}

TEST(FileSyncShape, DeletionsThatMakeRoomGoBeforeTheUploadsTheyMakeRoomFor) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> agreed;
    std::function<void(SyncFolder&)> change;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"a file replaced by a folder of its name",
       {{"thing.txt", "a file"}, {"other.txt", "other"}, {"keep.txt", "keep"}},
       [](SyncFolder& f) {
         fs::remove(f.root() / "thing.txt");
         f.write("thing.txt/inner.txt", "inside the folder");
         fs::remove(f.root() / "other.txt");
         f.write("new.txt", "new");
       },
       {"delete thing.txt", "put new.txt", "put thing.txt/inner.txt", "delete other.txt"}},
      {"a folder replaced by a file of its name",
       {{"dir/a.txt", "a"}, {"dir/sub/b.txt", "b"}, {"keep.txt", "keep"}},
       [](SyncFolder& f) {
         fs::remove_all(f.root() / "dir");
         f.write("dir", "now a file");
       },
       {"delete dir/a.txt", "delete dir/sub/b.txt", "put dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree(c.agreed);
    folder.sync.quiet = 0ms;  // local changes go up at the next rescan
    c.change(folder);
    EXPECT_EQ(rescan_sends(folder), c.sent);
  }
}

TEST(FileSyncShape, ARefusedUploadIsNotAgreedAndGoesAgainOnceTheWayMayBeClear) {
  struct Case {
    const char* name;
    std::function<void(SyncFolder&)> clear;
  };
  const Case cases[] = {
      {"the host deletes the file in the folder's place",
       [](SyncFolder& f) {
         filesync_handle_message(f.sync, server::FileChanged{"thing.txt", 2, std::nullopt});
       }},
      {"the file changes here", [](SyncFolder& f) { f.write("thing.txt/inner.txt", "changed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{"keep.txt", "keep"}});
    folder.sync.quiet = 0ms;  // local changes go up at the next rescan
    // A file of the folder's name is on the host, which this editor hasn't heard of yet.
    folder.write("thing.txt/inner.txt", "inside the folder");
    ASSERT_EQ(rescan_sends(folder), std::vector<std::string>{"put thing.txt/inner.txt"});
    filesync_handle_message(folder.sync,
                            server::FileRefused{"thing.txt/inner.txt", "Not a directory"});
    EXPECT_EQ(folder.notes(), std::vector<std::string>{
                                  "the host didn't take thing.txt/inner.txt: Not a directory"});
    EXPECT_FALSE(folder.sync.known.contains("thing.txt/inner.txt"));
    // Not again while nothing changed: each try would be refused the same way.
    EXPECT_TRUE(rescan_sends(folder).empty());
    c.clear(folder);
    EXPECT_EQ(rescan_sends(folder), std::vector<std::string>{"put thing.txt/inner.txt"});
  }
  // A refused deletion changes nothing else.
  SyncFolder folder;
  folder.agree({{"gone.txt", "gone"}, {"keep.txt", "keep"}});
  folder.sync.quiet = 0ms;  // local changes go up at the next rescan
  fs::remove(folder.root() / "gone.txt");
  ASSERT_EQ(rescan_sends(folder), std::vector<std::string>{"delete gone.txt"});
  filesync_handle_message(folder.sync, server::FileRefused{"gone.txt", "Permission denied"});
  EXPECT_TRUE(rescan_sends(folder).empty());
  EXPECT_EQ(folder.sync.known.size(), 1u);
}

}  // namespace
}  // namespace velmora
