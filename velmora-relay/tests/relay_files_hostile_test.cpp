// Peers that try to reach outside the project, send too much, send pieces out of order or leave
// in the middle of an upload: nothing outside the project changes, nothing is lost, and no
// temporary file stays behind.

#include <gtest/gtest.h>

#include "relay/uploads.hpp"
#include "support/session_helpers.hpp"
#include "support/share_harness.hpp"

namespace velmora::testing {
namespace {

// The refusals a client receives up to the answer of a ping sent now.
std::vector<server::FileRefused> refusals_until_pong(ShareHarness& s, Joined& who) {
  // Of everything drained for this client, only the FileRefused messages are kept, in the order
  // they arrived, so a test can compare the whole list of refusals at once.
  return only<server::FileRefused>(drain(s.relay, who));
}

// A project folder with a neighbour folder outside it that links inside point to.
struct Surroundings {
  // Both folders sit side by side under the harness's project folder, and only `root` is shared,
  // so `outside` can be reached only by climbing out of the share or through the two links made
  // below.
  Surroundings() {
    outside = s.project.path() / "outside";
    root = s.project.path() / "project";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(root);
    write(outside / "secret.txt", "outside secret");
    write(root / "a.txt", "project a");
    // A link to a folder and a link to a file: each case that expects "goes through a symbolic
    // link" uses one of them.
    std::filesystem::create_directory_symlink(outside, root / "linkdir");
    std::filesystem::create_symlink(outside / "secret.txt", root / "link.txt");
  }

  static void write(const std::filesystem::path& file, std::string_view content) {
    // Binary and truncating, so the file holds exactly `content`, whether or not it existed
    // before.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }

  void start() {
    // Shares `root` rather than the harness's own folder, so anything that must already exist when
    // sharing starts, such as a linked backup folder, has to be made before this call.
    auto shared = share_project_folder(s.relay.relay, root, quick_share_settings());
    ASSERT_TRUE(shared) << describe(shared.error());
    // Kept so tests can reach the shared folder's state, such as its uploads.
    s.folder = current_share(*s.relay.relay);
  }

  std::vector<std::string> outside_listing() const {
    // Each entry becomes "relative path=content", with empty content for anything but a regular
    // file. Sorting makes the result independent of iteration order, so equal listings before and
    // after mean nothing outside was added, changed or removed.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
      names.push_back(entry.path().lexically_relative(outside).string() + "=" +
                      (entry.is_regular_file() ? file_text(entry.path()) : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    // A missing upload folder only sets the ignored error and yields an empty list, not an
    // exception.
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(root / std::string(upload_folder_path), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ShareHarness s;
  std::filesystem::path outside;
  std::filesystem::path root;
};

TEST(SharedFilesHostile, PathsOutsideTheShareAreRefusedAndTouchNothing) {
  Surroundings env;
  env.start();
  Joined eve = env.s.relay.must_join("Eve");
  const auto before = env.outside_listing();
  struct Case {
    std::string path;
    std::string reason;
  };
  // The cases climb out with "..", give absolute or drive paths, use backslashes, name the relay's
  // own working folders, plugin folder or temporary names, or pass through a link; only the link
  // cases get a reason of their own.
  const std::vector<Case> cases = {
      {"../outside/secret.txt", "that path isn't shared"},
      {"/tmp/evil.txt", "that path isn't shared"},
      {"a/../../outside/x.txt", "that path isn't shared"},
      {"..", "that path isn't shared"},
      {".godot/velmora_session", "that path isn't shared"},
      {".velmora_backup/x.txt", "that path isn't shared"},
      {"addons/velmora/plugin.gd", "that path isn't shared"},
      {"sneaky.tmp", "that path isn't shared"},
      {"C:/Windows/evil.txt", "that path isn't shared"},
      {"a\\..\\..\\evil.txt", "that path isn't shared"},
      {"linkdir/secret.txt", "that path goes through a symbolic link"},
      {"linkdir/new.txt", "that path goes through a symbolic link"},
      {"link.txt", "that path goes through a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Later pieces of an upload already refused for this path bring no second refusal, which is
    // why exactly two are expected.
    env.s.upload(eve, c.path, "overwritten!", 5);
    ASSERT_TRUE(env.s.relay.send(eve, client::DeleteFile{c.path}));
    auto refused = refusals_until_pong(env.s, eve);
    ASSERT_EQ(refused.size(), 2u);  // the upload once, the deletion always
    EXPECT_EQ(refused[0], (server::FileRefused{c.path, c.reason}));
    EXPECT_EQ(refused[1], (server::FileRefused{c.path, c.reason}));
    ASSERT_TRUE(env.s.relay.send(eve, client::GetFile{c.path}));
    // A read of a refused path is answered as if the file were gone, so nothing behind it is
    // revealed.
    EXPECT_EQ(env.s.relay.receive_until<server::FileGone>(eve).path, c.path);
  }
  EXPECT_EQ(env.outside_listing(), before);
  EXPECT_TRUE(env.temp_files().empty());
  EXPECT_EQ(file_text(env.root / "a.txt"), "project a");
  // Refused deletions left the link itself in place.
  EXPECT_TRUE(std::filesystem::is_symlink(env.root / "link.txt"));
}

TEST(SharedFilesHostile, LinkedWorkFoldersAreNeverWrittenThrough) {
  Surroundings env;
  std::filesystem::create_directories(env.outside / "backups");
  // Made before sharing starts, so the share begins with a backup folder that points outside.
  std::filesystem::create_directory_symlink(env.outside / "backups", env.root / ".velmora_backup");
  Surroundings::write(env.root / "b.txt", "project b");
  env.start();
  std::filesystem::create_directories(env.outside / "godot");
  // Swapped in after the marker was written: uploads must not follow it either.
  std::filesystem::rename(env.root / ".godot", env.outside / "godot_original");
  std::filesystem::create_directory_symlink(env.outside / "godot", env.root / ".godot");
  Joined eve = env.s.relay.must_join("Eve");
  const auto before = env.outside_listing();

  // a.txt is not itself a link; the upload is refused because of the linked work folder it would
  // be written through.
  env.s.upload(eve, "a.txt", "replaced");
  auto refused = refusals_until_pong(env.s, eve);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason, "that path goes through a symbolic link");
  EXPECT_EQ(env.outside_listing(), before);
  EXPECT_EQ(file_text(env.root / "a.txt"), "project a");

  // With a real work folder again, the backup isn't written through the linked backup folder,
  // and without it the file isn't replaced (another path: a.txt's refusal was just told).
  std::filesystem::remove(env.root / ".godot");
  // With the work folder real again, the refusal now comes from the backup step, prefixed
  // accordingly, and b.txt keeps its content.
  env.s.upload(eve, "b.txt", "replaced");
  refused = refusals_until_pong(env.s, eve);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason,
            "couldn't back up the host's copy: that path goes through a symbolic link");
  EXPECT_EQ(file_text(env.root / "b.txt"), "project b");
  EXPECT_EQ(env.outside_listing(), before);
}

TEST(SharedFilesHostile, UploadSizeLimitIsExact) {
  ShareHarness s;
  s.project.write("keep.txt", "keep");
  auto settings = quick_share_settings();
  settings.max_upload_bytes = 100000;
  s.start(settings);
  Joined ann = s.relay.must_join("Ann");

  // One byte over the limit is refused, while exactly the limit (below) is taken: a total equal to
  // the limit is allowed.
  const std::string too_big(100001, 'x');
  s.upload(ann, "keep.txt", too_big, 10000);
  auto refused = refusals_until_pong(s, ann);
  EXPECT_EQ(refused, (std::vector<server::FileRefused>{{"keep.txt", "file too big"}}));
  // A claimed total over the limit is refused even when the piece itself is small.
  ASSERT_TRUE(
      s.relay.send(ann, client::PutFile{"big.txt", hash_of("x"), 0, 1ull << 40, bytes_of("x")}));
  EXPECT_EQ(refusals_until_pong(s, ann),
            (std::vector<server::FileRefused>{{"big.txt", "file too big"}}));
  // Neither refusal changed the existing file, created the new one or left a temporary file.
  EXPECT_EQ(s.project.read("keep.txt"), "keep");
  EXPECT_FALSE(s.project.exists("big.txt"));
  EXPECT_TRUE(s.project.temp_files().empty());

  const std::string at_limit(100000, 'y');
  s.upload(ann, "keep.txt", at_limit, 30000);
  EXPECT_TRUE(refusals_until_pong(s, ann).empty());
  EXPECT_EQ(s.project.read("keep.txt"), at_limit);
}

TEST(SharedFilesHostile, PiecesOutOfOrderEndTheUploadAndAFreshStartWorks) {
  ShareHarness s;
  s.project.write("f.txt", "original");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");
  const std::string content = "0123456789";
  const Hash32 hash = hash_of(content);
  // Defaults describe the real 10-byte content and its hash; a case overrides `total` or passes
  // `other` to change the upload's identity partway through.
  auto piece = [&](std::uint64_t offset, std::string_view data, std::uint64_t total = 10,
                   std::optional<Hash32> other = {}) {
    ASSERT_TRUE(s.relay.send(
        ann, client::PutFile{"f.txt", other ? *other : hash, offset, total, bytes_of(data)}));
  };
  struct Case {
    std::string name;
    std::function<void()> misstep;
  };
  // After "012" the next piece must start at offset 3: 6 skips ahead, 1 repeats bytes already
  // received, a new hash or total no longer matches the started upload, and 3 + 10 = 13 bytes runs
  // past the total of 10.
  const std::vector<Case> cases = {
      {"skipped piece", [&] { piece(6, "6789"); }},
      {"repeated piece", [&] { piece(0 + 1, "1234"); }},
      {"another hash", [&] { piece(3, "3456", 10, hash_of("other")); }},
      {"another total", [&] { piece(3, "3456", 11); }},
      {"past the total", [&] { piece(3, "3456789XYZ"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    piece(0, "012");
    c.misstep();
    piece(3, "3456");  // the upload is gone: refused again, silently (same path)
    auto refused = refusals_until_pong(s, ann);
    EXPECT_EQ(refused, (std::vector<server::FileRefused>{{"f.txt", "upload out of order"}}));
    EXPECT_TRUE(s.project.temp_files().empty());
    EXPECT_EQ(s.project.read("f.txt"), "original");
    // A finished upload clears the memory of the refusal, so the next case is told again.
    s.upload(ann, "f.txt", "original");
    EXPECT_EQ(s.relay.receive_until<server::FileChanged>(bob).path, "f.txt");
  }
  // A piece for an upload that never started.
  piece(3, "3456");
  EXPECT_EQ(refusals_until_pong(s, ann),
            (std::vector<server::FileRefused>{{"f.txt", "upload out of order"}}));
  // Starting over at offset 0 in the middle replaces the first attempt.
  piece(0, "0123");
  // A second offset-0 piece throws away "0123"; then "01" plus "23456789" at offset 2 make 2 + 8 =
  // 10 bytes, matching the total and the hash.
  piece(0, "01");
  piece(2, "23456789");
  EXPECT_EQ(s.relay.receive_until<server::FileChanged>(bob).path, "f.txt");
  EXPECT_EQ(s.project.read("f.txt"), content);
  EXPECT_TRUE(s.project.temp_files().empty());
}

TEST(SharedFilesHostile, APeerThatLeavesMidUploadLeavesNoTraceAndLosesNothing) {
  struct Case {
    std::string name;
    bool say_leave;
  };
  for (const auto& c : {Case{"leave message", true}, Case{"connection closed", false}}) {
    SCOPED_TRACE(c.name);
    ShareHarness s;
    s.project.write("scene.tscn", "the original scene");
    s.start();
    Joined ann = s.relay.must_join("Ann");
    Joined bob = s.relay.must_join("Bob");
    // Only the first 50000 of 200000 bytes are sent, leaving one unfinished upload over an
    // existing file and one for a new file.
    const std::string content(200000, 'z');
    ASSERT_TRUE(s.relay.send(ann, client::PutFile{"scene.tscn", hash_of(content), 0, content.size(),
                                                  bytes_of(content.substr(0, 50000))}));
    ASSERT_TRUE(s.relay.send(ann, client::PutFile{"new.tscn", hash_of(content), 0, content.size(),
                                                  bytes_of(content.substr(0, 50000))}));
    ASSERT_TRUE(s.relay.send(ann, client::Ping{1}));
    // The pong comes after both pieces were handled, so their temporary files can be counted.
    s.relay.receive_until<server::Pong>(ann);  // both pieces are on disk now
    EXPECT_EQ(s.project.temp_files().size(), 2u);
    if (c.say_leave) {
      ASSERT_TRUE(s.relay.send(ann, client::Leave{}));
    } else {
      auto close = [](ClientSender& sender) -> boost::asio::awaitable<bool> {
        co_await close_connection(sender);
        co_return true;
      };
      // Closes the connection without a Leave message, covering a peer that simply disappears.
      s.relay.run(close(ann.sender));
    }
    EXPECT_EQ(s.relay.receive_until<server::PeerLeft>(bob).id, ann.you);
    // Cleanup may come after Bob hears of the departure, hence waiting rather than checking at
    // once.
    EXPECT_TRUE(s.relay.eventually([&] { return s.project.temp_files().empty(); }));
    EXPECT_EQ(s.project.read("scene.tscn"), "the original scene");
    EXPECT_FALSE(s.project.exists("new.tscn"));
    {
      // The uploads table is read under the folder's state_mutex; an empty table means no record
      // of the departed peer's uploads remains.
      std::lock_guard lock(s.folder->state_mutex);
      EXPECT_TRUE(s.folder->state.uploads.empty());
    }
  }
}

}  // namespace
}  // namespace velmora::testing
