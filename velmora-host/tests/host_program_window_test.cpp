// The real velmora-host program: its window mode on a private Xvfb display, the link commands
// in a temporary home, and the hand-off of a clicked link to a listening inbox or to the invite
// window.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <fstream>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/desktop_entry.hpp"
#include "support/host_harness.hpp"
#include "support/x_display.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

struct WindowProgram : testing::HostRunFixture {
  WindowProgram() : testing::HostRunFixture("Game") {}
  testing::XServer x;
  void SetUp() override {
    if (!x.ok) GTEST_SKIP() << "needs Xvfb, xdotool and xclip";
  }
  std::vector<std::string> display_env() const { return {"DISPLAY=" + x.display}; }
};

TEST_F(WindowProgram, RunsTheHostWindowUntilItIsClosed) {
  enum class Close { button, sigterm };
  for (auto how : {Close::button, Close::sigterm}) {
    SCOPED_TRACE(how == Close::button ? "close button" : "SIGTERM");
    testing::HostProcess host(args({}), root.path(), nullptr, display_env());
    auto window = testing::wait_window(x.display, "Game \u2014 Velmora");
    ASSERT_TRUE(window) << host.err;
    EXPECT_EQ(window->class_name, "Velmora Host");
    EXPECT_EQ(window->width, 400);
    EXPECT_EQ(window->height, 560);
    EXPECT_EQ(window->min_size, (std::pair{340, 360}));
    // Every background task runs while the window is up: the banner is out, probes answer.
    EXPECT_TRUE(host.wait_output([](const std::string& o) {
      return o.find("Session \"Game\" on port ") != std::string::npos;
    }));
    if (how == Close::button) {
      std::optional<testing::Picture> picture;
      EXPECT_TRUE(testing::wait_until([&] {  // the first frame follows the window's mapping
        picture = testing::capture_window(x.display, window->id);
        return picture && testing::distinct_colours(*picture) > 30;
      }));
      ASSERT_TRUE(picture);
      EXPECT_TRUE(testing::write_png(testing::screenshot_dir() / "program_window.png", *picture));
      testing::close_window(x.display, window->id);
    } else {
      host.signal(SIGTERM);
    }
    EXPECT_EQ(host.wait_exit(), 0) << host.err;
    // The server lets go of the window once it has seen the program's connection end.
    EXPECT_TRUE(testing::wait_until(
        [&] { return !testing::window_exists(x.display, "Game \u2014 Velmora"); }));
  }
}

// A loopback inbox as the editor runs it: its port in the per-user folder, one connection read
// to its end.
struct Inbox {
  explicit Inbox(const fs::path& config) {
    fs::create_directories(config);
    std::ofstream(config / "plugin_inbox.port") << acceptor.local_endpoint().port() << "\r\n";
    acceptor.non_blocking(true);
  }
  // What the first connection sent, once it closed; none when nobody connected in time.
  std::optional<std::string> received(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    boost::system::error_code ec;
    while (std::chrono::steady_clock::now() < end) {
      auto socket = acceptor.accept(ec);
      if (!ec) {
        std::string text;
        net::read(socket, net::dynamic_buffer(text), ec);
        return text;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  net::io_context io;
  net::ip::tcp::acceptor acceptor{io, {net::ip::address_v4::loopback(), 0}};
};

std::string good_link() {
  InviteLink invite;
  invite.n = "Game";
  invite.l = {"192.168.1.5:47777"};
  invite.pk.fill(3);
  invite.k.fill(4);
  return encode_invite_link(invite);
}

TEST_F(WindowProgram, OpenLinkHandsTheLinkToAListeningInbox) {
  Inbox inbox(config);
  // No display: a window would fail the run.
  testing::HostProcess host({"--open-link", good_link()}, root.path());
  EXPECT_EQ(host.wait_exit(), 0) << host.err;
  EXPECT_EQ(inbox.received(5s), "LINK " + good_link() + "\n");
  EXPECT_EQ(host.out, "");
}

TEST_F(WindowProgram, OpenLinkShowsTheInviteWindowWhenTheLinkCantBeHandedOver) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> port_file;  // none: an inbox listens
  };
  std::uint16_t closed_port = 0;
  {
    net::io_context io;
    net::ip::tcp::acceptor closed(io, {net::ip::address_v4::loopback(), 0});
    closed_port = closed.local_endpoint().port();
  }
  const Case cases[] = {
      {"a bad link never reaches the inbox", "velmora://join?n=Game", std::nullopt},
      {"nothing listens", good_link(), std::to_string(closed_port)},
      {"a bad port file", good_link(), "-1"},
      {"an empty port file", good_link(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Inbox> inbox;
    if (c.port_file) {
      fs::create_directories(config);
      std::ofstream(config / "plugin_inbox.port") << *c.port_file;
    } else {
      inbox.emplace(config);
    }
    auto start = std::chrono::steady_clock::now();
    testing::HostProcess host({"--open-link", c.link}, root.path(), nullptr, display_env());
    auto window = testing::wait_window(x.display, "Velmora invite");
    ASSERT_TRUE(window) << host.err;
    // The hand-over gives up within half a second; the rest is a busy machine starting a program.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(window->width, 440);
    EXPECT_EQ(window->height, 260);
    if (inbox) {
      EXPECT_EQ(inbox->received(100ms), std::nullopt);
    }
    testing::close_window(x.display, window->id);
    EXPECT_EQ(host.wait_exit(), 0) << host.err;
    // Gone before the next case looks for its own window of the same title.
    ASSERT_TRUE(
        testing::wait_until([&] { return !testing::window_exists(x.display, "Velmora invite"); }));
    fs::remove(config / "plugin_inbox.port");
  }
}

TEST_F(WindowProgram, ACopiedLinkStaysOnTheClipboardAfterTheInviteWindowCloses) {
  // No inbox: the link goes to the invite window.
  testing::HostProcess host({"--open-link", good_link()}, root.path(), nullptr, display_env());
  auto window = testing::wait_window(x.display, "Velmora invite");
  ASSERT_TRUE(window) << host.err;
  // The keyboard reaches the window's one control: Tab to "Copy invite link", Space to press it.
  EXPECT_TRUE(testing::wait_until([&] {
    testing::press_key(x.display, "Tab");
    testing::press_key(x.display, "space");
    return testing::clipboard_text(x.display) == good_link();
  }));
  testing::close_window(x.display, window->id);
  EXPECT_EQ(host.wait_exit(), 0) << host.err;
  ASSERT_TRUE(
      testing::wait_until([&] { return !testing::window_exists(x.display, "Velmora invite"); }));
  EXPECT_EQ(testing::clipboard_text(x.display), good_link());
  // Another program copies something: that is what a paste gives from then on.
  testing::put_clipboard(x.display, "something else");
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::clipboard_text(x.display) == std::string("something else"); }));
}

// The desktop entry's program, as the desktop will start it.
std::optional<std::string> registered_program(const fs::path& data_home) {
  auto text = testing::read_file(data_home / "applications" / "velmora-links.desktop");
  if (!text) return std::nullopt;
  auto exec = platform::desktop_entry_value(*text, "Exec");
  auto args = exec ? platform::split_desktop_exec(*exec) : std::nullopt;
  if (!args || args->size() != 3 || (*args)[1] != "--open-link" || (*args)[2] != "%u") {
    return std::nullopt;
  }
  return args->front();
}

struct LinkCommands : testing::HostRunFixture {
  LinkCommands() : testing::HostRunFixture("Game") {
    // A copy of the program in a folder whose path needs quoting.
    copy = root.path() / "Velmora $Apps" / "velmora host";
    fs::create_directories(copy.parent_path());
    std::error_code ec;
    fs::create_hard_link(testing::host_binary(), copy, ec);
    if (ec) fs::copy_file(testing::host_binary(), copy);
  }
  // Runs a program (the copy or the original) with a link command.
  testing::HostProcess run(const fs::path& program, const std::string& option) {
    return testing::HostProcess({option}, root.path(), nullptr, env, program);
  }
  fs::path data_home() const { return root.path() / "data"; }
  fs::path copy;
  std::vector<std::string> env{"XDG_DATA_HOME=" + (root.path() / "data").string()};
};

TEST_F(LinkCommands, RegisterEnsureAndUnregisterForAProgramPathWithSpaces) {
  {
    auto host = run(copy, "--register-links");
    EXPECT_EQ(host.wait_exit(), 0) << host.err;
    EXPECT_EQ(host.out, "velmora:// links now open with " + copy.string() + "\n");
  }
  EXPECT_EQ(registered_program(data_home()), copy.string());
  auto mimeapps = testing::read_file(root.path() / "config" / "mimeapps.list");
  ASSERT_TRUE(mimeapps);
  EXPECT_EQ(platform::mime_default(*mimeapps, "x-scheme-handler/velmora"), "velmora-links.desktop");

  // Another existing program is registered: --ensure-links changes nothing.
  {
    auto host = run(testing::host_binary(), "--ensure-links");
    EXPECT_EQ(host.wait_exit(), 0) << host.err;
    EXPECT_EQ(host.out, "");
  }
  EXPECT_EQ(registered_program(data_home()), copy.string());
  // The registered program is gone: --ensure-links registers the one that runs.
  fs::remove(copy);
  {
    auto host = run(testing::host_binary(), "--ensure-links");
    EXPECT_EQ(host.wait_exit(), 0) << host.err;
  }
  EXPECT_EQ(registered_program(data_home()), fs::canonical(testing::host_binary()).string());

  for (int round = 0; round < 2; ++round) {  // removing twice succeeds twice
    auto host = run(testing::host_binary(), "--unregister-links");
    EXPECT_EQ(host.wait_exit(), 0) << host.err;
    EXPECT_EQ(host.out, "velmora:// link handler removed\n");
  }
  EXPECT_FALSE(fs::exists(data_home() / "applications" / "velmora-links.desktop"));
  mimeapps = testing::read_file(root.path() / "config" / "mimeapps.list");
  EXPECT_EQ(mimeapps.value_or("").find("velmora"), std::string::npos);
}

TEST_F(LinkCommands, AClickedLinkReachesTheInboxThroughTheDesktopsLaunchers) {
  // GLib's launcher reads the desktop entry as desktops do, quoting included; xdg-open, when it
  // detects no desktop, splits the Exec line on spaces and runs its first word as it stands.
  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> open;
  };
  const fs::path plain = fs::canonical(testing::host_binary());
  const Case cases[] = {
      {"gio, a path that needs quotes", copy, {"/usr/bin/gio", "open"}},
      {"gio, a plain path", plain, {"/usr/bin/gio", "open"}},
      {"xdg-open with no desktop detected, a plain path", plain, {"/usr/bin/xdg-open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.open.front())) {
      ADD_FAILURE() << "needs " << c.open.front() << " (scripts/setup.sh installs it)";
      continue;
    }
    {
      auto host = run(c.program, "--register-links");
      ASSERT_EQ(host.wait_exit(), 0) << host.err;
    }
    Inbox inbox(config);
    // No desktop named anywhere; xdg-open looks for handlers only where a display is named (the
    // hand-off never needs it).
    std::vector<std::string> args{"-i",
                                  "HOME=" + root.path().string(),
                                  "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                                  "XDG_DATA_HOME=" + data_home().string(),
                                  "PATH=/usr/bin:/bin",
                                  "DISPLAY=:9999"};
    args.insert(args.end(), c.open.begin(), c.open.end());
    args.push_back(good_link());
    auto opened = platform::run_to_end("/usr/bin/env", args, 30s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status.code, 0) << opened->err;
    EXPECT_EQ(inbox.received(10s), "LINK " + good_link() + "\n");
    fs::remove(config / "plugin_inbox.port");
  }
}

}  // namespace
}  // namespace velmora
