/*
 * Tests the cloudflared helpers: how the search list is built from the per-user folder, PATH and
 * fixed folders, which candidate counts as found, how a checksum is read from release notes, and
 * the download path against an in-process fake release service. ReleaseFake serves a release
 * record and the program, with switches for each failure. Each download test runs
 * download_cloudflared to completion, then checks the returned path or the exact error text, and
 * checks that no file stays behind on failure.
 */
#include "host/cloudflared.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/rfc4648.hpp"
#include "crypto/crypto.hpp"
#include "support/fake_http_server.hpp"
#include "support/tunnel_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TempDir;
using testing::write_text;

// Hex of the SHA-256 of data, the form that the fake notes carry and that the error texts quote.
std::string sha256_hex(const std::string& data) {
  return hex_encode(
      sha256({ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())}));
}

void make_executable(const fs::path& path) {
  write_text(path, "#!/bin/sh\n");
  // Only the owner's read, write and execute bits, which is enough for the search to count the
  // file as runnable.
  fs::permissions(path, fs::perms::owner_all);
}

TEST(CloudflaredSearch, CandidatesSkipEmptyAndRelativePathEntries) {
  CloudflaredPlaces places{"/home/u/.config/Velmora/bin",
                           "relative/bin::/opt/a:/opt/b/:.",
                           {"/usr/local/bin", "/usr/bin"}};
  std::vector<fs::path> expected{"/home/u/.config/Velmora/bin/cloudflared", "/opt/a/cloudflared",
                                 "/opt/b/cloudflared", "/usr/local/bin/cloudflared",
                                 "/usr/bin/cloudflared"};
  EXPECT_EQ(cloudflared_candidates(places), expected);
  // Without a per-user folder or PATH, only the fixed folders remain.
  places.user_bin_dir.reset();
  places.path_variable.clear();
  EXPECT_EQ(cloudflared_candidates(places),
            (std::vector<fs::path>{"/usr/local/bin/cloudflared", "/usr/bin/cloudflared"}));
}

TEST(CloudflaredSearch, FindsTheFirstExecutableFileInOrder) {
  TempDir dir;
  auto user = dir.path() / "user";
  auto folder_named_like_it = dir.path() / "folder";
  auto plain_file = dir.path() / "plain";
  auto on_path = dir.path() / "path";
  auto linked = dir.path() / "linked";
  for (const auto& d : {user, folder_named_like_it, plain_file, on_path, linked}) {
    fs::create_directories(d);
  }
  fs::create_directories(folder_named_like_it / "cloudflared");
  write_text(plain_file / "cloudflared", "#!/bin/sh\n");
  fs::permissions(plain_file / "cloudflared", fs::perms::owner_read | fs::perms::owner_write);
  make_executable(on_path / "cloudflared");

  // PATH lists a directory named cloudflared and a file without execute permission before the real
  // executable.
  std::string path_variable =
      folder_named_like_it.string() + ":" + plain_file.string() + ":" + on_path.string();
  CloudflaredPlaces places{user, path_variable, {}};
  EXPECT_EQ(find_cloudflared(places), on_path / "cloudflared")
      << "a folder and a file without execute permission are skipped";

  make_executable(user / "cloudflared");
  EXPECT_EQ(find_cloudflared(places), user / "cloudflared") << "the per-user copy comes first";

  // A symlink to an executable file also counts.
  fs::create_symlink(on_path / "cloudflared", linked / "cloudflared");
  EXPECT_EQ(find_cloudflared(CloudflaredPlaces{std::nullopt, linked.string(), {}}),
            linked / "cloudflared");
  // A folder that does not exist yields no result rather than an error.
  EXPECT_EQ(find_cloudflared(CloudflaredPlaces{std::nullopt, "", {dir.path() / "missing"}}),
            std::nullopt);
}

TEST(CloudflaredRelease, ChecksumLineOfTheAsset) {
  const std::string asset = "cloudflared-linux-amd64";
  struct Case {
    const char* name;
    std::string notes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "cloudflared-linux-amd64: abc123\n", "abc123"},
      {"indented, upper case, CRLF", "intro\r\n   cloudflared-linux-amd64:  ABC123  \r\nend",
       "abc123"},
      {"first match wins", "cloudflared-linux-amd64: aa\ncloudflared-linux-amd64: bb", "aa"},
      {"another file only", "cloudflared-linux-arm64: aa\ncloudflared-linux-amd64.deb: bb",
       std::nullopt},
      {"space before the colon", "cloudflared-linux-amd64 : aa", std::nullopt},
      {"empty notes", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(release_checksum(c.notes, asset), c.expected);
  }
}

// A release service fake: the release record at "/latest" and the files under "/files/".
struct ReleaseFake {
  std::string asset = "cloudflared-test-asset";
  std::string program = "#!/bin/sh\necho fake cloudflared\n";
  std::string notes;
  bool list_asset = true;
  bool stall_download = false;
  int listing_status = 200;
  std::string listing_override;
  // Declared last, so the other members exist before the server can call answer. The lambda
  // captures this, so the fake must stay where it was built.
  FakeHttpServer server{[this](const FakeRequest& r) { return answer(r); }};

  FakeReply answer(const FakeRequest& request) {
    FakeReply reply;
    if (request.target == "/latest") {
      reply.status = listing_status;
      nlohmann::json release = {{"body", notes}, {"assets", nlohmann::json::array()}};
      // An unrelated asset is listed first, so the code under test has to pick by name, not by
      // position.
      release["assets"].push_back({{"name", "cloudflared-other"}, {"browser_download_url", "x"}});
      if (list_asset) {
        release["assets"].push_back(
            {{"name", asset}, {"browser_download_url", server.url("/files/" + asset)}});
      }
      // listing_override replaces the whole body, which gives a listing that is not JSON.
      reply.body = listing_override.empty() ? release.dump() : listing_override;
    } else if (request.target == "/files/" + asset) {
      reply.body = program;
      reply.stall = stall_download;
    } else {
      reply.status = 404;
    }
    return reply;
  }

  CloudflaredDownload settings(const fs::path& bin_dir) {
    CloudflaredDownload download;
    download.release_api_url = server.url("/latest");
    download.asset_name = asset;
    download.bin_dir = bin_dir;
    download.time_limit = std::chrono::milliseconds(1500);
    return download;
  }

  bool program_was_fetched() const {
    for (const auto& r : server.requests()) {
      // rfind with position 0 is a starts-with test on the request target.
      if (r.target.rfind("/files/", 0) == 0) return true;
    }
    return false;
  }
};

TEST(CloudflaredDownload, SavesACheckedExecutableCopy) {
  TempDir dir;
  ReleaseFake release;
  // The checksum line follows a heading line, so the other lines in the notes have to be skipped.
  release.notes = "## Checksums\n" + release.asset + ": " + sha256_hex(release.program) + "\n";
  // The bin folder does not exist yet; the download has to create it.
  auto bin = dir.path() / "Velmora" / "bin";
  auto saved = testing::run_to_end(download_cloudflared(release.settings(bin)));
  ASSERT_TRUE(saved) << full_text(saved.error());
  EXPECT_EQ(*saved, bin / "cloudflared");
  EXPECT_EQ(testing::file_text(*saved), release.program);
  EXPECT_EQ(find_cloudflared(CloudflaredPlaces{bin, "", {}}), *saved) << "saved as executable";
  // A single entry in the folder shows that no temporary download file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1)
      << "no temporary file is left";
  EXPECT_EQ(release.server.requests().at(0).headers["user-agent"], "Velmora-Host");
}

TEST(CloudflaredDownload, RefusesWhatItCannotCheckAndSavesNothing) {
  struct Case {
    const char* name;
    std::function<void(ReleaseFake&)> setup;
    std::function<std::string(ReleaseFake&)> expected;  // the full error text
    // fetches_program says whether the program is downloaded before the refusal: only a checksum
    // mismatch needs the bytes, and every other case is refused from the listing alone.
    bool fetches_program;
  };
  // The digest of other bytes, so it is well-formed but wrong.
  const std::string other_sum = sha256_hex("something else");
  const Case cases[] = {
      {"checksum mismatch", [&](ReleaseFake& r) { r.notes = r.asset + ": " + other_sum; },
       [&](ReleaseFake& r) {
         return "cloudflared checksum mismatch (expected " + other_sum + ", got " +
                sha256_hex(r.program) + "); not saved";
       },
       true},
      {"checksum that isn't a digest", [](ReleaseFake& r) { r.notes = r.asset + ": nonsense"; },
       [](ReleaseFake& r) {
         return "cloudflared checksum mismatch (expected nonsense, got " + sha256_hex(r.program) +
                "); not saved";
       },
       true},
      {"missing asset",
       [](ReleaseFake& r) {
         r.notes = r.asset + ": " + sha256_hex(r.program);
         r.list_asset = false;
       },
       [](ReleaseFake&) { return std::string("release has no file for this platform"); }, false},
      {"missing checksum, asset listed", [](ReleaseFake& r) { r.notes = "cloudflared-other: 00"; },
       [](ReleaseFake&) {
         return std::string("release notes have no checksum for this file; not downloading");
       },
       false},
      {"missing checksum and asset", [](ReleaseFake& r) { r.list_asset = false; },
       [](ReleaseFake&) {
         return std::string("release notes have no checksum for this file; not downloading");
       },
       false},
      {"refused listing", [](ReleaseFake& r) { r.listing_status = 403; },
       [](ReleaseFake& r) { return r.server.url("/latest") + " answered with status 403"; }, false},
      {"listing that isn't JSON", [](ReleaseFake& r) { r.listing_override = "<html>"; },
       [](ReleaseFake& r) {
         return "release list from " + r.server.url("/latest") + " isn't JSON";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and a fresh fake per case, so no request or file carries over between cases.
    TempDir dir;
    ReleaseFake release;
    c.setup(release);
    auto saved = testing::run_to_end(download_cloudflared(release.settings(dir.path() / "bin")));
    ASSERT_FALSE(saved);
    EXPECT_EQ(full_text(saved.error()), c.expected(release));
    EXPECT_EQ(release.program_was_fetched(), c.fetches_program);
    EXPECT_FALSE(fs::exists(dir.path() / "bin" / "cloudflared"));
  }
}

TEST(CloudflaredDownload, AStalledDownloadTimesOutAndSavesNothing) {
  TempDir dir;
  ReleaseFake release;
  release.notes = release.asset + ": " + sha256_hex(release.program);
  release.stall_download = true;
  auto settings = release.settings(dir.path() / "bin");
  // The shorter limit ends the stall quickly; the ten-second bound only catches a limit that is
  // ignored.
  settings.time_limit = std::chrono::milliseconds(500);
  auto began = std::chrono::steady_clock::now();
  auto saved = testing::run_to_end(download_cloudflared(settings));
  ASSERT_FALSE(saved);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // The error has to begin with the request to the program's URL, which tells a download failure
  // apart from a listing failure.
  EXPECT_EQ(full_text(saved.error()).rfind("request to " + release.server.url("/files/"), 0), 0u)
      << full_text(saved.error());
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "cloudflared"));
}

}  // namespace
}  // namespace velmora
