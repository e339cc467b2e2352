/*
 * Tests registering the velmora link scheme in a home built inside a temporary folder. It checks
 * the desktop file and its Exec words, the default in mimeapps.list, agreement with xdg-mime when
 * that is installed, and that other handlers are kept. A missing program or a broken entry must
 * count as not registered. The fixture saves environment variables on their first change and puts
 * them back at the end.
 */
#include "platform/link_scheme.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "platform/child_process.hpp"
#include "platform/desktop_entry.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary home with its own XDG folders, and no desktop named, for this process and the
// programs it starts; everything is put back at the end.
struct TemporaryHome : ::testing::Test {
  TemporaryHome() {
    set("HOME", root.string());
    set("XDG_DATA_HOME", (root / "data").string());
    set("XDG_CONFIG_HOME", (root / "config").string());
    // Unset, so programs the tests start are told of nothing outside the temporary home.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
      set(name, std::nullopt);
    }
  }
  ~TemporaryHome() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves the old value, so a later set can't lose the original.
    if (!saved.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A stand-in program file at a path that needs quoting.
  fs::path make_program() {
    // A space, $1 and double quotes, all of which the Exec line must quote.
    auto program = root / "My Programs $1" / "velmora \"host\"";
    testing::write_text(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  fs::path desktop_file() const { return root / "data" / "applications" / "velmora-links.desktop"; }
  fs::path mimeapps() const { return root / "config" / "mimeapps.list"; }
  std::string mimeapps_text() const { return testing::file_text(mimeapps()); }

  testing::TempDir temp;
  fs::path root = temp.path();
  std::map<std::string, std::optional<std::string>> saved;
};

// What the desktop's own tool says the default handler is; none without xdg-mime.
std::optional<std::string> xdg_mime_default() {
  // Without an executable xdg-mime there is nothing to compare with.
  if (::access("/usr/bin/xdg-mime", X_OK) != 0) return std::nullopt;
  // A shell script that starts several programs: slow on a busy machine.
  auto run = run_to_end("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/velmora"}, 60s);
  if (!run) return std::nullopt;
  // A signal here means the 60 s limit killed it.
  EXPECT_FALSE(run->status.signal) << "xdg-mime didn't finish";
  auto out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using LinkScheme = TemporaryHome;

TEST_F(LinkScheme, RegisteredCheckedAndRemovedForAProgramPathWithSpaces) {
  auto program = make_program();
  // A fresh home has no registration.
  EXPECT_FALSE(link_scheme_registered());

  ASSERT_TRUE(register_link_scheme(program));
  auto entry = testing::file_text(desktop_file());
  EXPECT_EQ(desktop_entry_value(entry, "MimeType"), "x-scheme-handler/velmora;");
  auto exec = desktop_entry_value(entry, "Exec");
  ASSERT_TRUE(exec);
  auto args = split_desktop_exec(*exec);
  ASSERT_TRUE(args);
  // Read back as a desktop would read it, Exec gives the exact program path and the two words
  // after it.
  EXPECT_EQ(*args, (std::vector<std::string>{program.string(), "--open-link", "%u"}));
  EXPECT_EQ(mime_default(mimeapps_text(), "x-scheme-handler/velmora"), "velmora-links.desktop");
  if (auto seen = xdg_mime_default()) {
    EXPECT_EQ(*seen, "velmora-links.desktop");  // the desktop's own tool agrees
  }
  EXPECT_TRUE(link_scheme_registered());

  // The registered program went away: no longer registered, until registered again.
  fs::remove(program);
  // The check looks at the program on disk each time: gone means not registered, and a new file at
  // the same path means registered again.
  EXPECT_FALSE(link_scheme_registered());
  program = make_program();
  EXPECT_TRUE(link_scheme_registered());

  ASSERT_TRUE(unregister_link_scheme());
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_EQ(mimeapps_text().find("velmora"), std::string::npos);
  EXPECT_FALSE(link_scheme_registered());
  EXPECT_TRUE(unregister_link_scheme());  // nothing left to remove is still success
}

TEST_F(LinkScheme, RegisteringKeepsTheUsersOtherHandlers) {
  testing::write_text(mimeapps(),
                      "[Default Applications]\ntext/html=firefox.desktop\n"
                      "x-scheme-handler/velmora=someone-else.desktop\n");
  // The default names another program, so ours isn't registered yet.
  EXPECT_FALSE(link_scheme_registered());
  ASSERT_TRUE(register_link_scheme(make_program()));
  auto text = mimeapps_text();
  EXPECT_NE(text.find("text/html=firefox.desktop"), std::string::npos) << text;
  EXPECT_EQ(mime_default(text, "x-scheme-handler/velmora"), "velmora-links.desktop");
  ASSERT_TRUE(unregister_link_scheme());
  // Unregistering keeps the unrelated line too.
  EXPECT_NE(mimeapps_text().find("text/html=firefox.desktop"), std::string::npos);
}

TEST_F(LinkScheme, ABrokenOrForeignEntryIsNotRegistered) {
  auto program = make_program();
  ASSERT_TRUE(register_link_scheme(program));
  struct Case {
    const char* name;
    std::string exec;
  };
  // Each Exec is broken in its own way: an unclosed quote, a folder instead of a program, or
  // nothing at all.
  const Case cases[] = {
      {"quote never closes", "\"" + program.string() + " --open-link %u"},
      {"a folder", "\"" + program.parent_path().string() + "\" --open-link %u"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the desktop file is rewritten and mimeapps.list still names ours, so the Exec line
    // alone decides.
    testing::write_text(desktop_file(), "[Desktop Entry]\nType=Application\nExec=" + c.exec + "\n");
    EXPECT_FALSE(link_scheme_registered());
  }
}

}  // namespace
}  // namespace velmora::platform
