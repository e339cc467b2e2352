// The recent-sessions file: newest first, at most eight, one entry per link, forgetting, strict
// reading, a file only its owner can read, replaced whole, and changes from two threads kept.

#include "net/recent_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct RecentTest : ::testing::Test {
  testing::TempDir root;
  NetSettings settings = [&] {
    NetSettings s;
    s.config_dir = root.path() / "config";
    return s;
  }();
  fs::path file() const { return *recent_sessions_path(settings); }
};

std::vector<std::string> links(const std::vector<Recent>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.link);
  return out;
}

TEST_F(RecentTest, NewestFirstAtMostEightOnePerLink) {
  EXPECT_TRUE(load_recent(settings).empty());
  for (int i = 1; i <= 9; ++i) {
    remember_recent(settings, "S" + std::to_string(i), "link" + std::to_string(i));
  }
  EXPECT_EQ(links(load_recent(settings)),
            (std::vector<std::string>{"link9", "link8", "link7", "link6", "link5", "link4", "link3",
                                      "link2"}));
  remember_recent(settings, "Renamed", "link5");
  auto list = load_recent(settings);
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0], (Recent{"Renamed", "link5", list[0].last_used}));
  EXPECT_EQ(links(list)[1], "link9");
  // Seconds since 1970, not milliseconds.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(static_cast<double>(list[0].last_used), static_cast<double>(now), 5);
}

TEST_F(RecentTest, TheFileIsTheOwnersAloneWrittenWholeAndIndented) {
  remember_recent(settings, "Game", "velmora://join?n=Game#k=secret");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  const std::string text = testing::file_text(file());
  EXPECT_EQ(text.substr(0, 22), "[\n  {\n    \"name\": \"Gam");
  EXPECT_LT(text.find("\"name\""), text.find("\"link\""));
  EXPECT_LT(text.find("\"link\""), text.find("\"last_used\""));
  // A file that was open to others is replaced by one that isn't; no temporary stays.
  ::chmod(file().c_str(), 0644);
  forget_recent_link(settings, "other");
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(RecentTest, ForgettingRemovesEveryEntryOfTheLink) {
  forget_recent_link(settings, "nothing");  // no file: an empty array is written
  EXPECT_EQ(testing::file_text(file()), "[]");
  testing::write_text(file(), R"([
    {"name": "A", "link": "x", "last_used": 1},
    {"name": "B", "link": "y", "last_used": 2},
    {"name": "C", "link": "x", "last_used": 3}
  ])");
  forget_recent_link(settings, "x");
  EXPECT_EQ(load_recent(settings), (std::vector<Recent>{{"B", "y", 2}}));
}

TEST_F(RecentTest, ADamagedFileReadsAsEmptyAndIsReplacedByTheNextJoin) {
  const std::string damaged[] = {
      "not json",
      R"({"name": "A", "link": "x", "last_used": 1})",
      R"([{"name": "A", "link": "x"}])",
      R"([{"name": "A", "link": "x", "last_used": -1}])",
      R"([{"name": "A", "link": "x", "last_used": "1"}])",
      R"([{"name": 5, "link": "x", "last_used": 1}])",
      R"([{"name": "A", "link": "x", "last_used": 1}, 7])",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    testing::write_text(file(), text);
    EXPECT_TRUE(load_recent(settings).empty());
  }
  remember_recent(settings, "A", "x");
  EXPECT_EQ(links(load_recent(settings)), std::vector<std::string>{"x"});
}

TEST_F(RecentTest, AChangeOnOneThreadIsNeverLostToAnotherThreadsChange) {
  // The session task remembers each welcome while the editor's thread forgets a link: each
  // read-modify-write of the file must see the other's last change, so a remembered session is
  // in the file as soon as the remembering returns.
  std::atomic<bool> done{false};
  std::thread editor([&] {
    while (!done) forget_recent_link(settings, "velmora://join?gone");
  });
  int lost = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string link = "link" + std::to_string(i);
    remember_recent(settings, "S", link);
    auto list = load_recent(settings);
    if (list.empty() || list.front().link != link) ++lost;
  }
  done = true;
  editor.join();
  EXPECT_EQ(lost, 0);
}

TEST_F(RecentTest, WithoutAPerUserFolderNothingIsKept) {
  testing::write_text(root.path() / "blocked", "a file where the folder should be");
  settings.config_dir = root.path() / "blocked" / "config";
  remember_recent(settings, "A", "x");
  EXPECT_FALSE(recent_sessions_path(settings));
  EXPECT_TRUE(load_recent(settings).empty());
}

}  // namespace
}  // namespace velmora
