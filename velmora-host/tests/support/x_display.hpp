#pragma once
// Test helpers for windows: a private Xvfb display, finding windows, screenshots saved as PNG,
// clicks through xdotool, the clipboard through xclip, and closing a window as a desktop does.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

/// An Xvfb server on a free display number, stopped at the end; `ok` is false when Xvfb or the
/// tools the tests drive it with (xdotool, xclip) aren't installed.
struct XServer {
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok = false;
  std::string display;  ///< ":N"
  int pid = -1;

 private:
  bool start_server();
  void stop_server();
};

/// Sets DISPLAY for this process while it lives.
struct DisplayVariable {
  explicit DisplayVariable(const std::string& display);
  ~DisplayVariable();
  std::optional<std::string> old;
};

/// A top-level window's facts as the X server knows them.
struct XWindowFacts {
  unsigned long id = 0;
  std::string title;       ///< _NET_WM_NAME (UTF-8), else WM_NAME
  std::string class_name;  ///< the class part of WM_CLASS
  int width = 0, height = 0;
  std::optional<std::pair<int, int>> min_size;  ///< from WM_NORMAL_HINTS
};

/// Waits for a mapped top-level window whose title is `title` (longer in sanitizer builds).
std::optional<XWindowFacts> wait_window(const std::string& display, const std::string& title,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

/// Whether a window with that title still exists.
bool window_exists(const std::string& display, const std::string& title);

/// An RGB picture, rows top to bottom.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  struct Pixel {
    std::uint8_t r, g, b;
  };
  Pixel at(int x, int y) const;
};

/// The window's current contents.
std::optional<Picture> capture_window(const std::string& display, unsigned long window);

/// Writes the picture as an 8-bit RGB PNG; false when the file can't be written.
bool write_png(const std::filesystem::path& path, const Picture& picture);

/// Where tests put their screenshots: "screenshots" in the build folder.
std::filesystem::path screenshot_dir();

/// Asks the window to close as a desktop's close button does (WM_DELETE_WINDOW).
void close_window(const std::string& display, unsigned long window);

/// Resizes the window (there is no window manager to refuse it).
void resize_window(const std::string& display, unsigned long window, int width, int height);

/// Moves the pointer over window coordinates (x, y) and clicks the left button there.
void click_at(const std::string& display, unsigned long window, int x, int y);

/// Moves the pointer over window coordinates (x, y).
void hover_at(const std::string& display, unsigned long window, int x, int y);

/// Presses and releases one key (an xdotool key name such as "Tab" or "Escape") at once, as a
/// quick tap: the press and the release may reach the window between two of its frames.
void press_key(const std::string& display, const std::string& key);

/// Presses one key, or lets it go, alone: for keys held over others, as in fast typing.
void key_down(const std::string& display, const std::string& key);
void key_up(const std::string& display, const std::string& key);

/// Gives the window the keyboard focus.
void focus_window(const std::string& display, unsigned long window);

/// Takes the keyboard focus from every window.
void focus_nothing(const std::string& display);

/// Whether the window's WM_HINTS carry the urgency hint.
bool urgency_hint(const std::string& display, unsigned long window);

/// Sets the server's resource "Xft.dpi" (the RESOURCE_MANAGER property of the root window), as
/// desktops do for a high-density screen; programs connecting afterwards read it.
void set_xft_dpi(const std::string& display, int dpi);

/// Puts `text` on the clipboard through xclip, which keeps serving it.
void put_clipboard(const std::string& display, const std::string& text);

/// The clipboard's text, read with xclip; none when nobody offers one.
std::optional<std::string> clipboard_text(const std::string& display);

/// Keeps the OpenGL drivers this process has loaded (Mesa's, under "/dri/") mapped until it
/// exits. Closing the last window unloads them while their own globals still hold their caches,
/// which LeakSanitizer then reports as leaks from an unknown module; call once a window is open.
void keep_gl_drivers_loaded();

/// Counts pixels inside the rectangle whose colour passes `test`.
template <class Test>
int count_pixels(const Picture& picture, int x0, int y0, int x1, int y1, Test test) {
  int count = 0;
  for (int y = std::max(0, y0); y < std::min(picture.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(picture.width, x1); ++x) {
      if (test(picture.at(x, y))) ++count;
    }
  }
  return count;
}

/// The number of different colours in the picture.
std::size_t distinct_colours(const Picture& picture);

}  // namespace velmora::testing
