// The real host window and invite window on a private Xvfb display: screenshots checked against
// the frame's data and by pixel facts, clicks through xdotool, the clipboard through xclip.
#include <gtest/gtest.h>
#include <imgui.h>

#include <condition_variable>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "host/google_state.hpp"
#include "support/ui_session.hpp"
#include "support/x_display.hpp"
#include "ui/fonts.hpp"
#include "ui/run_gui.hpp"
#include "ui/texts.hpp"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;
using testing::Picture;

// The panel colour of the dark theme under everything.
constexpr Picture::Pixel panel{15, 15, 15};

bool near(Picture::Pixel p, Rgba c, int tolerance) {
  return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
         std::abs(p.b - c.b) <= tolerance;
}

// A colour over the panel as the screen shows it.
Rgba over_panel(Rgba stored) {
  auto straight = [&](std::uint8_t v) { return v * 255 / stored.a; };
  auto mix = [&](std::uint8_t v, std::uint8_t under) {
    return static_cast<std::uint8_t>((straight(v) * stored.a + under * (255 - stored.a)) / 255);
  };
  return {mix(stored.r, panel.r), mix(stored.g, panel.g), mix(stored.b, panel.b)};
}

// Text in a colour: anti-aliased glyph pixels lie between the panel and the colour; count those
// close to the colour's hue and at least half as bright.
int ink_pixels(const Picture& picture, const DrawnText& item, Rgba colour) {
  return testing::count_pixels(
      picture, static_cast<int>(item.x0), static_cast<int>(item.y0), static_cast<int>(item.x1),
      static_cast<int>(item.y1), [&](Picture::Pixel p) {
        int sum = p.r + p.g + p.b, want = colour.r + colour.g + colour.b;
        if (sum * 2 < want) return false;
        // Same proportions as the colour, within a few percent.
        auto off = [&](int v, int c) { return std::abs(v * want - c * sum) <= sum * want / 12; };
        return off(p.r, colour.r) && off(p.g, colour.g) && off(p.b, colour.b);
      });
}

// The faces the window loads, built at `scale` into an atlas of their own, to measure texts as
// the window lays them out. Built while no window runs (the toolkit counts its allocations in
// the current context); measuring only reads, so a window's driver may measure while it runs.
struct LoadedFonts {
  explicit LoadedFonts(int scale) { build_fonts(book, atlas, {}, static_cast<float>(scale)); }
  LoadedFonts(const LoadedFonts&) = delete;
  LoadedFonts& operator=(const LoadedFonts&) = delete;
  // `text` on one line in `font`, before the toolkit rounds an item's width up to a pixel.
  static float width(const ImFont* font, const std::string& text) {
    return font->CalcTextSizeA(font->FontSize, 1e9f, 0.0f, text.data(), text.data() + text.size())
        .x;
  }
  FontBook book = load_font_book();
  ImFontAtlas atlas;  // points into `book`
};

// One frame as the window showed it.
template <class View>
struct Shown {
  View view;
  DrawLog log;
  int frame = 0;
};

// Runs a window on this thread while `drive` runs on another, then closes the window as a
// desktop's close button does.
template <class View>
struct WindowRun {
  testing::XServer x;
  std::optional<testing::DisplayVariable> display;
  std::mutex mutex;
  std::condition_variable changed;
  Shown<View> last;
  std::map<char32_t, bool> glyphs;  // characters asked about, and whether the font has them
  bool hold_wanted = false;         // the next frame waits in `on_frame` until this is false
  bool held = false;                // a frame is waiting in `on_frame`

  void on_frame(const View& view, const DrawLog& log) {
    std::unique_lock lock(mutex);
    if (last.frame == 0) testing::keep_gl_drivers_loaded();
    last.view = view;
    last.log = log;
    ++last.frame;
    for (auto& [c, found] : glyphs) {
      found = ImGui::GetIO().Fonts->Fonts[0]->FindGlyphNoFallback(static_cast<ImWchar>(c));
    }
    held = hold_wanted;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold_wanted; });
    held = false;
  }
  // Runs `type` (key presses) while the window is held inside a frame, so that every press and
  // release reaches it before its next frame: a quick typist on a slow machine.
  void within_one_frame(const std::function<void()>& type) {
    std::unique_lock lock(mutex);
    hold_wanted = true;
    bool holding = changed.wait_for(lock, 60s, [&] { return held; });
    EXPECT_TRUE(holding) << "no frame came to hold";
    type();
    hold_wanted = false;
    changed.notify_all();
  }
  void tap_within_one_frame(const std::vector<std::string>& keys) {
    within_one_frame([&] {
      for (const auto& key : keys) testing::press_key(x.display, key);
    });
  }
  // The first frame, at least `after` frames on, for which `done` holds.
  std::optional<Shown<View>> wait_frame(const std::function<bool(const Shown<View>&)>& done,
                                        int after = 0) {
    std::unique_lock lock(mutex);
    int from = last.frame + after;
    bool ok = changed.wait_for(lock, 60s, [&] { return last.frame >= from && done(last); });
    if (!ok) return std::nullopt;
    return last;
  }
  // The window's picture, saved as screenshots/<name>.png in the build folder.
  Picture screenshot(const testing::XWindowFacts& window, const std::string& name) {
    auto picture = testing::capture_window(x.display, window.id);
    EXPECT_TRUE(picture);
    if (!picture) return {};
    EXPECT_TRUE(testing::write_png(testing::screenshot_dir() / (name + ".png"), *picture));
    // Not blank: many colours, text-bright pixels, and the panel colour around them.
    EXPECT_GT(testing::distinct_colours(*picture), 30u);
    EXPECT_GT(
        testing::count_pixels(*picture, 0, 0, picture->width, picture->height,
                              [](Picture::Pixel p) { return p.r > 200 && p.g > 200 && p.b > 200; }),
        50);
    return *picture;
  }
  void click(const testing::XWindowFacts& window, const DrawnText& item) {
    testing::click_at(x.display, window.id, static_cast<int>((item.x0 + item.x1) / 2),
                      static_cast<int>((item.y0 + item.y1) / 2));
  }
};

bool drawn(const DrawLog& log, const std::string& text) {
  return find_drawn(log, text) != nullptr;
}

void show_host_window(WindowRun<HostView>& run, testing::UiSession& session,
                      const std::function<void(const testing::XWindowFacts&)>& drive);

struct HostWindowTest : ::testing::Test {
  WindowRun<HostView> run;
  testing::UiSession session{"Game night"};

  void SetUp() override {
    if (!run.x.ok) GTEST_SKIP() << "needs Xvfb, xdotool and xclip";
    run.display.emplace(run.x.display);
  }
  // Shows the host window until `drive` is done with it.
  void with_window(const std::function<void(const testing::XWindowFacts&)>& drive) {
    show_host_window(run, session, drive);
  }
};

// Shows the session's host window on the run's display until `drive` is done with it.
void show_host_window(WindowRun<HostView>& run, testing::UiSession& session,
                      const std::function<void(const testing::XWindowFacts&)>& drive) {
  {
    auto close = std::make_shared<std::atomic<bool>>(false);
    std::thread driver([&] {
      auto window = testing::wait_window(run.x.display, window_title(session.state->session_name));
      EXPECT_TRUE(window);
      if (window) {
        drive(*window);
        testing::close_window(run.x.display, window->id);
      }
      *close = true;  // also when the window never showed
    });
    FrameWatch watch;
    watch.host = [&](const HostView& view, const DrawLog& log) { run.on_frame(view, log); };
    auto ran = run_gui(session.state, close, &watch);
    driver.join();
    EXPECT_TRUE(ran) << (ran ? "" : describe(ran.error()));
  }
}

TEST_F(HostWindowTest, EmptySessionAndCopyingTheInviteLink) {
  with_window([&](const testing::XWindowFacts& window) {
    EXPECT_EQ(window.class_name, "Velmora Host");
    EXPECT_EQ(window.width, 400);
    EXPECT_EQ(window.height, 560);
    EXPECT_EQ(window.min_size, (std::pair{340, 360}));
    auto shown = run.wait_frame([](const auto& s) { return drawn(s.log, "People (0)"); });
    ASSERT_TRUE(shown);
    const auto& view = shown->view;
    for (const auto& text :
         {std::string("Game night"), view.sharing_line, std::string(text::invite_heading),
          std::string(text::copy_link), view.invite.status.text, view.invite.key_line,
          std::string(text::nobody_yet), std::string(text::more)}) {
      EXPECT_TRUE(drawn(shown->log, text)) << text;
    }
    auto picture = run.screenshot(window, "empty_session");
    // The green dot sits left of the session name.
    const auto* name = find_drawn(shown->log, "Game night");
    ASSERT_TRUE(name);
    EXPECT_GT(testing::count_pixels(picture, 0, static_cast<int>(name->y0),
                                    static_cast<int>(name->x0), static_cast<int>(name->y1),
                                    [](auto p) { return near(p, colour::green, 40); }),
              10);
    EXPECT_GT(ink_pixels(picture, *find_drawn(shown->log, view.invite.status.text), colour::grey),
              20);

    run.click(window, *find_drawn(shown->log, std::string(text::copy_link)));
    auto copied = run.wait_frame([](const auto& s) { return drawn(s.log, "Copied"); });
    ASSERT_TRUE(copied);
    EXPECT_EQ(testing::clipboard_text(run.x.display), view.invite.copy_text);
    EXPECT_TRUE(view.invite.copy_text.starts_with("velmora://join?n=Game%20night"));
  });
}

TEST_F(HostWindowTest, PeopleAndTwoWaitingRequests) {
  session.set_local_owner(true);
  testing::Joiner own(session, "Host editor");
  ASSERT_TRUE(testing::wait_stage(own, testing::Joiner::In));
  session.set_local_owner(false);
  const std::string olga = "\xd0\x9e\xd0\xbb\xd1\x8c\xd0\xb3\xd0\xb0";  // Cyrillic
  const std::string wang = "\xe7\x8e\x8b\xe8\x8a\xb3";                  // Chinese
  auto bob = testing::admit(session, "Bob##x %s", Role::Admin, "bob");
  auto olga_in = testing::admit(session, olga, Role::Editor);
  testing::Joiner waiting_one(session, wang, false);
  ASSERT_TRUE(testing::wait_requests(session, 1));
  testing::Joiner waiting_two(session, "Eve 100%", true, "eve");
  ASSERT_TRUE(testing::wait_requests(session, 2));
  run.glyphs = {{U'\u738b', false}, {U'\u041e', false}, {U'\u2026', false}, {U'\u00b7', false}};
  const LoadedFonts fonts(1);

  with_window([&](const testing::XWindowFacts& window) {
    auto shown = run.wait_frame([](const auto& s) { return drawn(s.log, "Wants to join (2)"); });
    ASSERT_TRUE(shown);
    const auto& view = shown->view;
    EXPECT_EQ(view.people_heading, "People (3)");
    for (const auto& text :
         {std::string("Host"), std::string("Bob##x %s"), olga, wang, std::string("Eve 100%"),
          view.requests[0].code, view.requests[1].code, view.requests[0].detail,
          view.requests[1].detail, std::string(text::no_link_warning), std::string(text::always)}) {
      EXPECT_TRUE(drawn(shown->log, text)) << text;
    }
    int always = 0;
    for (const auto& item : shown->log.texts) always += item.text == text::always;
    EXPECT_EQ(always, 1);  // only the request with a Google account
    {
      std::lock_guard lock(run.mutex);
      for (const auto& [c, found] : run.glyphs)
        EXPECT_TRUE(found) << std::hex << static_cast<std::uint32_t>(c);
    }

    auto picture = run.screenshot(window, "people_and_requests");
    // Request chips are amber, people's chips their colour, request codes orange.
    const auto* chip = find_drawn(shown->log, "Eve 100%");
    int chip_area = static_cast<int>((chip->x1 - chip->x0) * (chip->y1 - chip->y0));
    EXPECT_GT(testing::count_pixels(picture, static_cast<int>(chip->x0), static_cast<int>(chip->y0),
                                    static_cast<int>(chip->x1), static_cast<int>(chip->y1),
                                    [](auto p) { return near(p, over_panel(colour::amber), 8); }),
              chip_area / 3);
    EXPECT_EQ(chip->colour, colour::white);
    const auto& bob_view = view.people[1];
    const auto* bob_chip = find_drawn(shown->log, bob_view.name);
    EXPECT_GT(testing::count_pixels(picture, static_cast<int>(bob_chip->x0),
                                    static_cast<int>(bob_chip->y0), static_cast<int>(bob_chip->x1),
                                    static_cast<int>(bob_chip->y1),
                                    [&](auto p) { return near(p, bob_view.colour, 3); }),
              20);
    // "##" and "%s" are shown: the chip is as wide as the whole name, with text at its right.
    EXPECT_NEAR(bob_chip->x1 - bob_chip->x0,
                LoadedFonts::width(fonts.book.fonts.chip, bob_view.name) + 10.0f, 1.0f);
    EXPECT_GT(testing::count_pixels(picture, static_cast<int>(bob_chip->x1 - 20),
                                    static_cast<int>(bob_chip->y0), static_cast<int>(bob_chip->x1),
                                    static_cast<int>(bob_chip->y1),
                                    [&](auto p) { return near(p, bob_chip->colour, 60); }),
              3);
    EXPECT_GT(ink_pixels(picture, *find_drawn(shown->log, view.requests[0].code), colour::orange),
              5);
    EXPECT_GT(ink_pixels(picture, *find_drawn(shown->log, std::string(text::no_link_warning)),
                         colour::orange),
              30);
  });
}

TEST_F(HostWindowTest, AcceptClickLetsTheWaitingJoinerIn) {
  testing::Joiner ann(session, "Ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  with_window([&](const testing::XWindowFacts& window) {
    auto shown = run.wait_frame([](const auto& s) { return drawn(s.log, "Accept"); });
    ASSERT_TRUE(shown);
    run.click(window, *find_drawn(shown->log, "Accept"));
    EXPECT_TRUE(testing::wait_stage(ann, testing::Joiner::In)) << ann.reason();
    auto after = run.wait_frame([](const auto& s) { return drawn(s.log, "People (1)"); });
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->view.requests.empty());
    EXPECT_EQ(after->view.more.log_lines.back(), "Let Ann in as Editor");
  });
}

// Bob's connection drops: his row stays, away and without a role box, and its menu blocks him.
TEST_F(HostWindowTest, APersonWhoJustDroppedIsBlockedFromTheirAwayRow) {
  auto bob = testing::admit(session, "Bob", Role::Editor, "bob");
  bob.reset();
  ASSERT_TRUE(testing::wait_until([&] { return list_peers(*session.state->relay).empty(); }));
  with_window([&](const testing::XWindowFacts& window) {
    const std::string away(text::away);
    auto shown = run.wait_frame([&](const auto& s) { return drawn(s.log, away); });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->view.people_heading, "People (0)");
    EXPECT_TRUE(drawn(shown->log, "Bob"));
    EXPECT_FALSE(drawn(shown->log, "Editor"));
    // The menu button on the row of "Away".
    const DrawnText* label = find_drawn(shown->log, away);
    const DrawnText* menu = nullptr;
    for (const auto& item : shown->log.texts) {
      bool on_row = item.y0 < label->y1 && label->y0 < item.y1;
      if (on_row && (item.text == text::menu_button || item.text == "...")) menu = &item;
    }
    ASSERT_NE(menu, nullptr);
    run.click(window, *menu);
    // The menu's first frame only measures it; it is then placed within the window.
    const std::string block = "Block bob@example.com";
    auto open = run.wait_frame([&](const auto& s) {
      const DrawnText* entry = find_drawn(s.log, block);
      return entry && entry->x1 <= static_cast<float>(window.width);
    });
    ASSERT_TRUE(open);
    run.click(window, *find_drawn(open->log, block));
    auto after = run.wait_frame([&](const auto& s) { return !drawn(s.log, away); });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->view.more.log_lines.back(), "Blocked Bob");
    EXPECT_TRUE(policy_snapshot(*session.state->relay).banned.contains("bob@example.com"));
  });
}

TEST_F(HostWindowTest, SettingsListsAndTheLogUnderMore) {
  edit_room_policy(*session.state->relay, [](Policy& policy) {
    policy.allow = {"ann@example.com", "zed@example.com"};
    policy.roles = {{"ann@example.com", Role::Admin}};
    policy.banned = {"eve@example.com"};
  });
  for (int i = 1; i <= 12; ++i) host_log(*session.state, "log line " + std::to_string(i));
  with_window([&](const testing::XWindowFacts& window) {
    testing::resize_window(run.x.display, window.id, 400, 1000);
    auto closed = run.wait_frame([](const auto& s) { return drawn(s.log, "More"); });
    ASSERT_TRUE(closed);
    EXPECT_FALSE(drawn(closed->log, std::string(text::default_role)));  // "More" starts closed
    run.click(window, *find_drawn(closed->log, "More"));
    auto more = run.wait_frame([](const auto& s) { return drawn(s.log, "Blocked"); });
    ASSERT_TRUE(more);
    for (const char* text :
         {"New people join as", "Editor", "Let in without asking", "ann@example.com", "Admin",
          "zed@example.com", "Forget", "Blocked", "eve@example.com", "Unblock", "Log"}) {
      EXPECT_TRUE(drawn(more->log, text)) << text;
    }
    EXPECT_FALSE(drawn(more->log, "Google"));       // no Google configuration
    EXPECT_FALSE(drawn(more->log, "log line 12"));  // "Log" starts closed
    auto lists = run.screenshot(window, "settings_and_lists");
    EXPECT_GT(ink_pixels(lists, *find_drawn(more->log, "Admin"), colour::grey), 5);

    run.click(window, *find_drawn(more->log, "Log"));
    auto log = run.wait_frame([](const auto& s) { return drawn(s.log, "log line 12"); });
    ASSERT_TRUE(log);
    for (const auto& line : log->view.more.log_lines) EXPECT_TRUE(drawn(log->log, line)) << line;
    auto picture = run.screenshot(window, "log");
    EXPECT_GT(ink_pixels(picture, *find_drawn(log->log, "log line 1"), colour::grey), 10);

    run.click(window, *find_drawn(log->log, "Unblock"));
    auto unblocked = run.wait_frame([](const auto& s) { return !drawn(s.log, "Blocked"); });
    ASSERT_TRUE(unblocked);
    EXPECT_TRUE(policy_snapshot(*session.state->relay).banned.empty());
  });
}

TEST_F(HostWindowTest, AFailedTunnelShowsAnOrangeStatusLine) {
  session.state->mode = HostMode::Both;
  set_tunnel_status(*session.state, TunnelStatus::Failed{"tunnel stopped answering"});
  apply_session_change(*session.state, false, false);
  with_window([&](const testing::XWindowFacts& window) {
    const std::string line =
        "Works on your network only: couldn't get an internet link (tunnel stopped answering). "
        "Anyone with the link gets straight in.";
    auto shown = run.wait_frame([&](const auto& s) { return drawn(s.log, line); });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->view.invite.status.colour, colour::orange);
    auto picture = run.screenshot(window, "failed_tunnel");
    const auto* status = find_drawn(shown->log, line);
    EXPECT_GT(status->y1 - status->y0, 20.0f);  // wrapped over several lines
    EXPECT_GT(ink_pixels(picture, *status, colour::orange), 50);
  });
}

bool overlap(const DrawnText& a, const DrawnText& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// 64 characters each: the longest name a joiner can have.
const std::string long_latin = repeat("Wilhelmina ", 5) + "Wolfeschl";
const std::string long_cjk = repeat("\xe7\x8e\x8b", 64);  // U+738B

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// A text cut with an ellipsis: its start is a whole-character start of `whole`.
bool cut_from(const std::string& shown, const std::string& whole) {
  const std::string ellipsis = "\u2026";
  if (!shown.ends_with(ellipsis)) return false;
  auto start = shown.substr(0, shown.size() - ellipsis.size());
  return whole.starts_with(start) &&
         (start.size() == whole.size() ||
          (static_cast<unsigned char>(whole[start.size()]) & 0xC0) != 0x80);
}

// Long names in the window at scale 1 and 2, at the minimum and the default size: chips and the
// heading are cut with an ellipsis, nothing runs under the request codes, role boxes and
// buttons, and every code is drawn whole.
struct LongNames : ::testing::TestWithParam<int> {
  WindowRun<HostView> run;
  std::optional<testing::UiSession> session;
  std::optional<LoadedFonts> fonts;

  void SetUp() override {
    if (!run.x.ok) GTEST_SKIP() << "needs Xvfb, xdotool and xclip";
    run.display.emplace(run.x.display);
    testing::set_xft_dpi(run.x.display, 96 * GetParam());
    session.emplace(long_cjk);
    fonts.emplace(GetParam());
  }
};

TEST_P(LongNames, NeverHideTheCodeTheRoleBoxOrTheButtons) {
  ASSERT_EQ(characters(long_latin), 64u);
  ASSERT_EQ(characters(long_cjk), 64u);
  const int scale = GetParam();
  auto latin_in = testing::admit(*session, long_latin, Role::Editor);
  auto cjk_in = testing::admit(*session, long_cjk, Role::Viewer);
  testing::Joiner latin_waits(*session, long_latin);
  ASSERT_TRUE(testing::wait_requests(*session, 1));
  testing::Joiner cjk_waits(*session, long_cjk, false, "x");
  ASSERT_TRUE(testing::wait_requests(*session, 2));
  const std::set<std::string> controls{"Viewer",  "Editor", "Admin",  "Accept",
                                       "Decline", "Always", "\u2026", "Copy invite link"};

  show_host_window(run, *session, [&](const testing::XWindowFacts& window) {
    testing::hover_at(run.x.display, window.id, 1, 1);  // no tooltip
    EXPECT_EQ(window.width, 400 * scale);
    EXPECT_EQ(window.height, 560 * scale);
    EXPECT_EQ(window.min_size, (std::pair{340 * scale, 360 * scale}));
    for (auto [width, height] : {std::pair{340, 360}, std::pair{400, 560}}) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
      testing::resize_window(run.x.display, window.id, width * scale, height * scale);
      auto shown = run.wait_frame(
          [](const auto& s) { return s.view.requests.size() == 2 && s.view.people.size() == 2; },
          3);
      ASSERT_TRUE(shown);
      run.screenshot(window,
                     "long_names_" + std::to_string(width) + "_scale_" + std::to_string(scale));
      const auto& texts = shown->log.texts;
      const float right = static_cast<float>(width * scale - 12 * scale) + 0.5f;
      int cut_chips = 0;
      bool heading_cut = false;
      for (const auto& item : texts) {
        cut_chips += cut_from(item.text, long_latin) || cut_from(item.text, long_cjk);
        heading_cut |= cut_from(item.text, long_cjk) && item.y0 < 25.0f * static_cast<float>(scale);
        // Nothing runs past the column's right edge (the codes included: drawn whole).
        if (item.text != "More") {
          EXPECT_LE(item.x1, right) << item.text;
        }
        EXPECT_NE(item.text, long_latin);  // too long to be shown whole at these widths
      }
      EXPECT_GE(cut_chips, 5);  // the heading, two request chips, two person chips
      EXPECT_TRUE(heading_cut);
      // Text at twice the size on a twice as dense screen.
      const auto* heading = find_drawn(shown->log, "People (2)");
      ASSERT_TRUE(heading);
      EXPECT_FLOAT_EQ(heading->y1 - heading->y0, 13.0f * static_cast<float>(scale));
      for (const auto& request : shown->view.requests) {
        const auto* code = find_drawn(shown->log, request.code);
        ASSERT_TRUE(code) << request.code;
        // Drawn whole, in the code style: its size, and the whole code's width in its face.
        EXPECT_FLOAT_EQ(code->y1 - code->y0, 16.0f * static_cast<float>(scale));
        EXPECT_NEAR(code->x1 - code->x0, LoadedFonts::width(fonts->book.fonts.code, request.code),
                    1.0f);
      }
      for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
          bool control = controls.contains(texts[i].text) || controls.contains(texts[j].text);
          bool code = false;
          for (const auto& request : shown->view.requests) {
            code |= texts[i].text == request.code || texts[j].text == request.code;
          }
          if (!control && !code) continue;
          EXPECT_FALSE(overlap(texts[i], texts[j])) << texts[i].text << " | " << texts[j].text;
        }
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Scale, LongNames, ::testing::Values(1, 2),
                         [](const auto& info) { return "x" + std::to_string(info.param); });

TEST_F(HostWindowTest, KeyboardTabEscapeAndTheUrgencyHint) {
  with_window([&](const testing::XWindowFacts& window) {
    auto shown = run.wait_frame([](const auto& s) { return drawn(s.log, "People (0)"); });
    ASSERT_TRUE(shown);
    // Tab to the first control ("Copy invite link"), then the "…" menu beside it.
    testing::press_key(run.x.display, "Tab");
    testing::press_key(run.x.display, "space");
    EXPECT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "Copied"); }));
    testing::press_key(run.x.display, "Tab");
    testing::press_key(run.x.display, "space");
    EXPECT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "Make a new link"); }));
    testing::press_key(run.x.display, "Escape");
    EXPECT_TRUE(run.wait_frame([](const auto& s) { return !drawn(s.log, "Make a new link"); }));

    // A join request while another window has the focus: the urgency hint goes up.
    testing::focus_nothing(run.x.display);
    EXPECT_FALSE(testing::urgency_hint(run.x.display, window.id));
    testing::Joiner ann(session, "Ann");
    ASSERT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "Accept"); }));
    EXPECT_TRUE(
        testing::wait_until([&] { return testing::urgency_hint(run.x.display, window.id); }));

    // Back to the window: the hint goes down.
    testing::focus_window(run.x.display, window.id);
    EXPECT_TRUE(
        testing::wait_until([&] { return !testing::urgency_hint(run.x.display, window.id); }));

    // A role box opened with the mouse closes with Escape.
    auto request = run.wait_frame([](const auto& s) { return drawn(s.log, "Accept"); });
    ASSERT_TRUE(request);
    run.click(window, *find_drawn(request->log, "Editor"));
    EXPECT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "Viewer"); }));
    testing::press_key(run.x.display, "Escape");
    EXPECT_TRUE(run.wait_frame([](const auto& s) { return !drawn(s.log, "Viewer"); }));
  });
}

// Keys pressed and let go between two frames each count once, in the order they came: Tab then
// Space presses the first control, Escape closes the menu that Tab and Space opened, and in a
// text field a Backspace takes only the character typed before it.
TEST_F(HostWindowTest, KeysTappedWithinOneFrameCountOnceEachInOrder) {
  // Never signed in, so nothing reaches Google: the e-mail field is the text field to type in.
  session.state->google = std::make_shared<GoogleState>();
  session.state->google->account =
      std::make_shared<google::GoogleAccount>(google::GoogleConfig{}, std::nullopt);
  with_window([&](const testing::XWindowFacts& window) {
    testing::resize_window(run.x.display, window.id, 400, 1000);
    ASSERT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "People (0)"); }));
    run.tap_within_one_frame({"Tab", "space"});
    ASSERT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "Copied"); }));
    run.tap_within_one_frame({"Tab", "space"});
    ASSERT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "Make a new link"); }));
    run.tap_within_one_frame({"Escape"});
    ASSERT_TRUE(run.wait_frame([](const auto& s) { return !drawn(s.log, "Make a new link"); }));

    auto closed = run.wait_frame([](const auto& s) { return drawn(s.log, "More"); });
    ASSERT_TRUE(closed);
    run.click(window, *find_drawn(closed->log, "More"));
    const std::string hint(text::email_hint);
    auto more = run.wait_frame([&](const auto& s) { return drawn(s.log, hint); });
    ASSERT_TRUE(more);
    run.click(window, *find_drawn(more->log, hint));
    testing::press_key(run.x.display, "a");
    ASSERT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "a"); }));
    run.within_one_frame([&] {
      testing::press_key(run.x.display, "b");
      // Rolled over, as a fast typist does: "c" goes down before Backspace comes up.
      testing::key_down(run.x.display, "BackSpace");
      testing::key_down(run.x.display, "c");
      testing::key_up(run.x.display, "BackSpace");
      testing::key_up(run.x.display, "c");
    });
    EXPECT_TRUE(run.wait_frame([](const auto& s) { return drawn(s.log, "ac"); }));
  });
}

TEST_F(HostWindowTest, TheLogWrapsAndFollowsTheNewestLine) {
  const std::string long_line = "a long line " + repeat("that goes on ", 12) + "to its end";
  for (int i = 1; i <= 30; ++i) host_log(*session.state, "log line " + std::to_string(i));
  host_log(*session.state, long_line);
  with_window([&](const testing::XWindowFacts& window) {
    testing::resize_window(run.x.display, window.id, 400, 1000);
    auto closed = run.wait_frame([](const auto& s) { return drawn(s.log, "More"); });
    ASSERT_TRUE(closed);
    run.click(window, *find_drawn(closed->log, "More"));
    auto more = run.wait_frame([](const auto& s) { return drawn(s.log, "Log"); });
    ASSERT_TRUE(more);
    run.click(window, *find_drawn(more->log, "Log"));
    auto follows = [&](const std::string& newest) {
      return [newest](const Shown<HostView>& s) {
        const auto* line = find_drawn(s.log, newest);
        auto box = s.log.areas.find("log box");
        return line && box != s.log.areas.end() && line->y1 <= box->second.y1 + 1.0f &&
               line->y0 >= box->second.y0 - 1.0f;
      };
    };
    auto shown = run.wait_frame(follows(long_line));
    ASSERT_TRUE(shown);
    const auto& box = shown->log.areas.at("log box");
    const auto* wrapped = find_drawn(shown->log, long_line);
    EXPECT_LE(wrapped->x1, box.x1);               // no sideways scrolling
    EXPECT_GT(wrapped->y1 - wrapped->y0, 30.0f);  // over several lines
    const auto* first = find_drawn(shown->log, "log line 1");
    EXPECT_LT(first->y1, box.y0);  // scrolled out at the top
    // A new line while the box is at its end: it shows.
    host_log(*session.state, "the newest line");
    EXPECT_TRUE(run.wait_frame(follows("the newest line")));
  });
}

struct InviteWindowTest : ::testing::Test {
  WindowRun<InviteWindowView> run;
  testing::TempDir root;

  void SetUp() override {
    if (!run.x.ok) GTEST_SKIP() << "needs Xvfb, xdotool and xclip";
    run.display.emplace(run.x.display);
  }
  void with_window(const std::string& link,
                   const std::function<void(const testing::XWindowFacts&)>& drive) {
    std::atomic<bool> close{false};
    std::thread driver([&] {
      auto window = testing::wait_window(run.x.display, "Velmora invite");
      EXPECT_TRUE(window);
      if (window) {
        drive(*window);
        testing::close_window(run.x.display, window->id);
      }
      close = true;  // also when the window never showed
    });
    FrameWatch watch;
    watch.invite = [&](const InviteWindowView& view, const DrawLog& log) {
      run.on_frame(view, log);
    };
    auto ran = show_invite_window(link, parse_invite_link(link), &watch, &close);
    driver.join();
    EXPECT_TRUE(ran);
  }
};

TEST_F(InviteWindowTest, AGoodLinkShowsTheSessionAndCopiesTheLinkUnchanged) {
  InviteLink invite;
  invite.n = "Say \"hi\" \xe2\x80\x94 \xe5\xa4\xa7";
  invite.l = {"192.168.1.5:47777"};
  invite.pk.fill(7);
  invite.k.fill(9);
  auto link = encode_web_invite_link(invite, "https://example.org/join");
  with_window(link, [&](const testing::XWindowFacts& window) {
    EXPECT_EQ(window.width, 440);
    EXPECT_EQ(window.height, 260);
    EXPECT_EQ(window.class_name, "Velmora invite");
    auto shown = run.wait_frame([](const auto& s) { return drawn(s.log, "Copy invite link"); });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->view.heading, "Join \"Say \"hi\" \xe2\x80\x94 \xe5\xa4\xa7\"");
    EXPECT_EQ(shown->view.key_line, "Host key " + host_key_fingerprint(invite.pk));
    for (const auto& text :
         {shown->view.heading, *shown->view.key_line, std::string(text::invite_instruction)}) {
      EXPECT_TRUE(drawn(shown->log, text)) << text;
    }
    run.screenshot(window, "invite_window_good");
    run.click(window, *find_drawn(shown->log, "Copy invite link"));
    auto copied = run.wait_frame([](const auto& s) { return drawn(s.log, "Copied!"); });
    ASSERT_TRUE(copied);
    EXPECT_EQ(testing::clipboard_text(run.x.display), link);
  });
}

TEST_F(InviteWindowTest, ABadLinkSaysWhyWithoutAButton) {
  InviteLink invite;
  invite.n = "Game";
  invite.pk.fill(7);
  auto link = encode_invite_link(invite);
  link = link.substr(0, link.find('#'));  // no secret
  with_window(link, [&](const testing::XWindowFacts& window) {
    auto shown = run.wait_frame([](const auto& s) { return s.frame > 0; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->view.heading, "This invite link doesn't work");
    EXPECT_EQ(shown->view.error_line, "the link is missing secret. Ask the host to copy it again.");
    EXPECT_TRUE(drawn(shown->log, *shown->view.error_line));
    EXPECT_FALSE(drawn(shown->log, "Copy invite link"));
    run.screenshot(window, "invite_window_bad");
  });
}

}  // namespace
}  // namespace velmora::ui
