#include "files/scan.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/rfc4648.hpp"
#include "files/file_hash.hpp"
#include "files/project_file.hpp"
#include "support/change_time.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;
using testing::wait_for_later_change_time;

FileHash hash_of(std::string_view text) {
  return hash_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::vector<std::string> paths_of(const ScanResult& scan) {
  std::vector<std::string> out;
  for (const auto& item : scan) out.push_back(item.first);
  return out;
}

// Sets a file's modification time to a fixed second, so a rewrite can keep it.
void set_mtime(const std::filesystem::path& file, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void make_socket(const std::filesystem::path& file) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(file.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, file.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(ScanProject, ListsOnlyShareableRegularFilesAndNeverOpensSpecialOnes) {
  TempDir dir;
  dir.write("a.txt", "alpha");
  dir.write("dir/b.gd", "bee");
  dir.write(".gitignore", "x");
  dir.write(".git/config", "x");
  dir.write(".godot/velmora_session", "x");
  dir.write("a/b.tmp", "x");
  dir.write("addons/velmora/plugin.gd", "x");
  dir.write("addons/other/d.gd", "dee");
  dir.write("x.tmp/c.txt", "sea");
  dir.write("sub/.cache/e.txt", "x");
  std::filesystem::create_symlink("a.txt", dir.path() / "link.txt");
  std::filesystem::create_directory_symlink("dir", dir.path() / "linkdir");
  // Nobody ever writes to these: opening the FIFO for reading without O_NONBLOCK would hang.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.gd").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "dir/deep.fifo").c_str(), 0600), 0);
  make_socket(dir.path() / "sock");

  ScanCache cache;
  auto scan = scan_project(cache, dir.path());
  EXPECT_EQ(paths_of(scan),
            (std::vector<std::string>{"a.txt", "addons/other/d.gd", "dir/b.gd", "x.tmp/c.txt"}));
  EXPECT_EQ(scan["a.txt"].size, 5u);
  EXPECT_EQ(scan["a.txt"].hash, hash_of("alpha"));
  EXPECT_EQ(scan["dir/b.gd"].hash, hash_of("bee"));
  EXPECT_EQ(cache.size(), 4u);

  auto manifest = manifest_of(scan);
  ASSERT_EQ(manifest.size(), 4u);
  EXPECT_EQ(manifest["x.tmp/c.txt"], (FileEntry{"x.tmp/c.txt", 3, hash_of("sea")}));
}

TEST(ScanProject, NamesTheFilesItLeavesOutThatAPersonWouldExpectShared) {
  TempDir dir;
  dir.write("good.txt", "g");
  // Left out, and named with why.
  const std::vector<LeftOutFile> named_files = {
      {"back\\slash.txt", PathFault::reserved_character},
      {"bad\xff.txt", PathFault::not_utf8},
      {"huge.bin", std::nullopt},
      {"notes:v2.txt", PathFault::reserved_character},
      {"sub/CON.txt", PathFault::device_name},
      {"sub/bad\xfe.gd", PathFault::not_utf8},
      {"tab\there.txt", PathFault::control_character},
      {"trailing.", PathFault::ends_with_space_or_dot},
  };
  // 1,023 bytes: a valid path, but no file in it has one.
  std::string long_folder;
  for (int part = 0; part < 4; ++part) long_folder += std::string(200, 'd') + "/";
  long_folder += std::string(max_rel_path_bytes - 1 - long_folder.size(), 'e');
  // A folder the scan can't walk is named once, not each file or folder in it.
  const std::vector<LeftOutFile> named_folders = {
      {"\xff-folder", PathFault::not_utf8},
      {"a:folder", PathFault::reserved_character},
      {"sub/aux", PathFault::device_name},
      {"sub/empty.", PathFault::ends_with_space_or_dot},
      {"tab\tfolder", PathFault::control_character},
      {long_folder, PathFault::bad_length},
  };
  for (const auto& file : named_files) dir.write(file.path, "x");
  for (const auto& folder : named_folders) {
    std::filesystem::create_directories(dir.path() / folder.path);
    if (folder.path == "sub/empty.") continue;
    dir.write(folder.path + "/inner.txt", "x");
    dir.write(folder.path + "/b:c/\xfe.txt", "x");
  }
  std::filesystem::resize_file(dir.path() / "huge.bin", max_shared_file_bytes + 1);  // sparse
  // Left out on purpose: not named, nor anything in them.
  for (const char* rel :
       {".hidden\t.txt", ".godot/a:b.txt", ".godot/a:b/c.txt", "addons/velmora/a:b.gd",
        "addons/velmora/a:b/c.gd", "x.tmp", "sub/.cache/a:b.txt", ".c:d/e.txt"}) {
    dir.write(rel, "x");
  }
  std::filesystem::resize_file(dir.write("huge.tmp", ""), max_shared_file_bytes + 1);
  std::filesystem::create_symlink("good.txt", dir.path() / "link:\xff.txt");
  std::filesystem::create_directory_symlink("a:folder", dir.path() / "link:\xff-folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe:\xff").c_str(), 0600), 0);

  ScanCache cache;
  std::vector<LeftOutFile> left_out;
  auto scan = scan_project(cache, dir.path(), &left_out);
  EXPECT_EQ(paths_of(scan), std::vector<std::string>{"good.txt"});
  auto by_path = [](const LeftOutFile& a, const LeftOutFile& b) { return a.path < b.path; };
  std::sort(left_out.begin(), left_out.end(), by_path);
  std::vector<LeftOutFile> named = named_files;
  named.insert(named.end(), named_folders.begin(), named_folders.end());
  std::sort(named.begin(), named.end(), by_path);
  EXPECT_EQ(left_out, named);
}

TEST(ScanProject, SpecialFilesAreRefusedByEveryReader) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.gd").c_str(), 0600), 0);
  auto hashed = hash_file(dir.path() / "pipe.gd");
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().kind, FileErrorKind::not_regular_file);
  auto opened = open_project_file(dir.path(), "pipe.gd");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, FileErrorKind::not_regular_file);
  ScanCache cache;
  EXPECT_FALSE(project_file_state(cache, dir.path(), "pipe.gd"));
  EXPECT_FALSE(record_file(cache, dir.path(), "pipe.gd", {}));
  EXPECT_TRUE(cache.empty());
}

TEST(ScanProject, ReusesCachedHashesUntilAnyRewriteEvenOneThatKeepsSizeAndTime) {
  struct Case {
    const char* name;
    std::function<void(TempDir&, const std::filesystem::path&)> rewrite;
  };
  const Case cases[] = {
      {"rewritten in place with its time put back (touch -r)",
       [](TempDir& dir, const std::filesystem::path& file) {
         dir.write("f.txt", "FIRST");
         set_mtime(file, 1'700'000'000);
       }},
      {"replaced by a copy of the same size and time (cp -p, then mv)",
       [](TempDir& dir, const std::filesystem::path& file) {
         auto copy = dir.write("copy.txt", "FIRST");
         set_mtime(copy, 1'700'000'000);
         std::filesystem::rename(copy, file);
       }},
      {"copied over with its time kept (cp -p)",
       [](TempDir& dir, const std::filesystem::path& file) {
         auto source = dir.write("source.txt", "FIRST");
         std::filesystem::copy_file(source, file,
                                    std::filesystem::copy_options::overwrite_existing);
         set_mtime(file, 1'700'000'000);
         std::filesystem::remove(source);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.write("f.txt", "first");
    set_mtime(file, 1'700'000'000);
    ScanCache cache;
    auto first = scan_project(cache, dir.path());
    ASSERT_EQ(first["f.txt"].hash, hash_of("first"));
    // Untouched, the file isn't read again.
    FileHash marker{};
    marker[0] = 0x5a;
    cache["f.txt"].hash = marker;
    EXPECT_EQ(scan_project(cache, dir.path())["f.txt"].hash, marker);

    wait_for_later_change_time(file);
    c.rewrite(dir, file);
    auto again = scan_project(cache, dir.path());
    EXPECT_EQ(again["f.txt"].size, first["f.txt"].size);
    EXPECT_EQ(again["f.txt"].modified, first["f.txt"].modified);
    EXPECT_EQ(again["f.txt"].hash, hash_of("FIRST"));
    EXPECT_EQ(cache["f.txt"].hash, hash_of("FIRST"));
    // Nor is the file read again after that.
    cache["f.txt"].hash = marker;
    EXPECT_EQ(scan_project(cache, dir.path())["f.txt"].hash, marker);
  }
  // A new time makes it read the file again too, and a file gone leaves the cache.
  TempDir dir;
  auto file = dir.write("f.txt", "first");
  ScanCache cache;
  scan_project(cache, dir.path());
  set_mtime(file, 1'700'000'001);
  cache["f.txt"].hash = FileHash{};
  EXPECT_EQ(scan_project(cache, dir.path())["f.txt"].hash, hash_of("first"));
  std::filesystem::remove(file);
  EXPECT_TRUE(scan_project(cache, dir.path()).empty());
  EXPECT_TRUE(cache.empty());
}

// Marks every cached hash, so that a later scan shows which files it read again.
FileHash mark_cache(ScanCache& cache) {
  FileHash marker{};
  marker[0] = 0x5a;
  for (auto& item : cache) item.second.hash = marker;
  return marker;
}

TEST(ScanProject, RescanMeetsEveryCachedFileInPathOrder) {
  // Names on either side of '/' in byte order: a folder "a" sorts as "a/", after "a-b.txt" and
  // "a.txt" but before "a0.txt"; non-ASCII bytes sort last.
  const std::vector<std::string> files = {"a-b.txt", "a.txt",    "a/b/c.txt",   "a/x.txt",
                                          "a0.txt",  "ab/c.txt", "b.txt",       "c",
                                          "d/e.txt", "d0",       "\xc3\xa9.txt"};
  TempDir dir;
  for (const auto& file : files) dir.write(file, file);
  ScanCache cache;
  ASSERT_EQ(paths_of(scan_project(cache, dir.path())), files);
  const FileHash marker = mark_cache(cache);

  auto again = scan_project(cache, dir.path());
  ASSERT_EQ(paths_of(again), files);
  for (const auto& [path, state] : again) EXPECT_EQ(state.hash, marker) << path;
  EXPECT_EQ(ScanResult(cache.begin(), cache.end()), again);
}

TEST(ScanProject, RescanDropsVanishedFilesAndHashesOnlyNewAndChangedOnes) {
  TempDir dir;
  for (const char* file : {"a.txt", "a/x.txt", "b.txt", "c", "d/e.txt", "f.txt"}) {
    dir.write(file, file);
  }
  set_mtime(dir.path() / "b.txt", 1'700'000'000);
  ScanCache cache;
  scan_project(cache, dir.path());
  const FileHash marker = mark_cache(cache);

  std::filesystem::remove(dir.path() / "a/x.txt");
  dir.write("a/w.txt", "new in a");
  dir.write("aa.txt", "new");
  set_mtime(dir.path() / "b.txt", 1'700'000'001);
  // A file that became a folder, and a folder that became a file, under the same names.
  std::filesystem::remove(dir.path() / "c");
  dir.write("c/inner.txt", "inner");
  std::filesystem::remove_all(dir.path() / "d");
  dir.write("d", "now a file");
  std::filesystem::remove(dir.path() / "f.txt");

  auto scan = scan_project(cache, dir.path());
  const std::map<std::string, FileHash> expected = {
      {"a.txt", marker},           {"a/w.txt", hash_of("new in a")},  {"aa.txt", hash_of("new")},
      {"b.txt", hash_of("b.txt")}, {"c/inner.txt", hash_of("inner")}, {"d", hash_of("now a file")},
  };
  std::map<std::string, FileHash> hashes;
  for (const auto& [path, state] : scan) hashes[path] = state.hash;
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(ScanResult(cache.begin(), cache.end()), scan);
}

TEST(ScanProject, LeavesOutFilesOverTheSizeLimit) {
  TempDir dir;
  auto at_limit = dir.path() / "at_limit.bin";
  auto over_limit = dir.path() / "over_limit.bin";
  std::filesystem::resize_file(dir.write("at_limit.bin", ""), max_shared_file_bytes);
  std::filesystem::resize_file(dir.write("over_limit.bin", ""), max_shared_file_bytes + 1);
  // Seed the cache so that the sparse 512 MiB file isn't read: only the limit is under test.
  struct stat st {};
  ASSERT_EQ(::stat(at_limit.c_str(), &st), 0);
  FileHash marker{};
  marker[0] = 7;
  ScanCache cache;
  ASSERT_TRUE(record_file(cache, dir.path(), "at_limit.bin", marker));
  auto scan = scan_project(cache, dir.path());
  ASSERT_EQ(paths_of(scan), std::vector<std::string>{"at_limit.bin"});
  EXPECT_EQ(scan["at_limit.bin"].size, max_shared_file_bytes);
  EXPECT_EQ(scan["at_limit.bin"].hash, marker);
}

TEST(ScanProject, UnreadableRootGivesNothingAndEmptiesTheCache) {
  TempDir dir;
  ScanCache cache{{"gone.txt", ScanCacheEntry{}}};
  EXPECT_TRUE(scan_project(cache, dir.path() / "missing").empty());
  EXPECT_TRUE(cache.empty());
}

TEST(RecordFile, StoresTheWrittenFileSoTheNextScanReadsNothing) {
  TempDir dir;
  dir.write("new/f.txt", "content");
  FileHash announced = hash_of("content");
  announced[31] ^= 1;  // differs from the content, to show that the scan didn't hash again
  ScanCache cache;
  ASSERT_TRUE(record_file(cache, dir.path(), "new/f.txt", announced));
  EXPECT_EQ(cache["new/f.txt"].size, 7u);
  EXPECT_EQ(scan_project(cache, dir.path())["new/f.txt"].hash, announced);

  ScanCache untouched;
  EXPECT_FALSE(record_file(untouched, dir.path(), "missing.txt", announced));
  std::filesystem::create_symlink("new/f.txt", dir.path() / "link.txt");
  auto linked = record_file(untouched, dir.path(), "link.txt", announced);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, FileErrorKind::link_in_path);
  EXPECT_TRUE(untouched.empty());
}

TEST(ProjectFileState, HashesThroughTheCacheWithoutSizeLimit) {
  TempDir dir;
  dir.write("a/b.txt", "bytes");
  ScanCache cache;
  auto state = project_file_state(cache, dir.path(), "a/b.txt");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->hash, hash_of("bytes"));
  EXPECT_EQ(cache["a/b.txt"], *state);
  // Times are 100-ns intervals since 1601, comparable with the current time in the same units.
  auto now = current_file_time();
  EXPECT_LE(state->modified, now + 10'000'000ULL);
  EXPECT_GT(state->modified + 600 * 10'000'000ULL, now);
  EXPECT_FALSE(project_file_state(cache, dir.path(), ".godot/x"));
  EXPECT_FALSE(project_file_state(cache, dir.path(), "a"));
  EXPECT_FALSE(project_file_state(cache, dir.path(), "missing"));
}

TEST(HashFile, StreamsLargeFilesAndReportsMissingOnes) {
  TempDir dir;
  std::string big(hash_buffer_bytes * 2 + 17, 'q');
  big[hash_buffer_bytes] = 'x';
  auto file = dir.write("big.bin", big);
  auto hashed = hash_file(file);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, hash_of(big));
  // The well-known digest of nothing.
  EXPECT_EQ(hex_encode(*hash_file(dir.write("empty", ""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = hash_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velmora
