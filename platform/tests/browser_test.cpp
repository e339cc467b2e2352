/*
 * Tests open_in_browser with $BROWSER set to a shell script that records its argument count, first
 * argument, standard input and open descriptors in a report file. The checks are that the address
 * arrives as one unchanged argument, that input is empty, and that a descriptor without
 * close-on-exec stays behind. A missing program gives no_such_file_or_directory.
 */
#include "platform/browser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// $BROWSER pointing at a script that reports its arguments, input and open descriptors.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script writes report.tmp and then renames it, so report() sees either no file or a whole
    // one.
    auto script = temp_.write(
        "browser", "#!/bin/sh\nout='" + (dir_ / "report").string() +
                       "'\n"
                       "{ printf 'args=%s\\n' \"$#\"; printf 'url=%s\\n' \"$1\";\n"
                       "  printf 'stdin=%s\\n' \"$(cat)\"; ls /proc/self/fd; } > \"$out.tmp\"\n"
                       "mv \"$out.tmp\" \"$out\"\n");
    fs::permissions(script, fs::perms::owner_all);
    if (const char* old = std::getenv("BROWSER")) saved_ = old;
    ::setenv("BROWSER", script.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("BROWSER", saved_->c_str(), 1);
    } else {
      ::unsetenv("BROWSER");
    }
  }
  std::string report() {
    // Polls up to 500 times at 10 ms, five seconds in all, since the report may appear only after
    // open_in_browser returns.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "report"); ++i) std::this_thread::sleep_for(10ms);
    return temp_.read("report");
  }

  testing::TempDir temp_;
  // A reference into temp_, valid because temp_ is declared, and so built, first.
  const fs::path& dir_ = temp_.path();
  std::optional<std::string> saved_;
};

TEST_F(BrowserTest, StartsTheNamedProgramWithTheAddressAloneAndNothingOfOurs) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaked = 57;
  ASSERT_EQ(::dup2(opened, leaked), leaked);
  ::close(opened);
  // A shell would split or run the spaces, &, ; and $(...) here; they must reach the script
  // exactly as written.
  const std::string address = "https://accounts.example/auth?a=1&b=two words;$(id)";
  EXPECT_FALSE(open_in_browser(address));
  std::string seen = report();
  ::close(leaked);
  EXPECT_NE(seen.find("args=1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("url=" + address + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("stdin=\n"), std::string::npos) << seen;
  // Only the standard three and the descriptor ls opens for the listing itself.
  std::istringstream fds(seen.substr(seen.find("stdin=\n") + 7));
  std::vector<int> open_fds;
  for (int fd; fds >> fd;) open_fds.push_back(fd);
  // Four: 0, 1, 2 and the one ls holds on /proc/self/fd.
  EXPECT_EQ(open_fds.size(), 4u) << seen;
  EXPECT_EQ(std::count(open_fds.begin(), open_fds.end(), leaked), 0) << seen;
}

TEST_F(BrowserTest, AMissingProgramIsAnError) {
  ::setenv("BROWSER", (dir_ / "no-such-browser").c_str(), 1);
  EXPECT_EQ(open_in_browser("https://example.com/"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velmora::platform
