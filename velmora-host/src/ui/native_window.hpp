#pragma once
// One native window with the immediate-mode toolkit in it (GLFW, OpenGL 3, Dear ImGui): the
// frame loop, the dark theme, the fonts and the clipboard.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "ui/fonts.hpp"

namespace velmora::ui {

/// Sizes are logical pixels: the window is as many device pixels larger as the screen's content
/// scale says (Xft.dpi / 96 on X11), and follows a change of scale while it runs.
struct WindowDesc {
  std::string title;
  std::string app_name;  ///< the window's class, as desktops group and name windows
  int width = 400;
  int height = 560;
  std::optional<std::pair<int, int>> min_size;
  /// Draw a frame at least this often without input; none draws only after input.
  std::optional<std::chrono::milliseconds> repaint_period;
};

/// The three steps of one frame.
struct WindowContent {
  /// Before the frame: takes this frame's data and adds the characters it will show.
  std::function<void(GlyphSet& glyphs)> prepare;
  /// Inside the frame: describes the whole window with the toolkit.
  std::function<void(const Fonts& fonts)> draw;
  /// After the frame was shown: applies what the frame's clicks asked for.
  std::function<void()> finish;
  /// After the frame's data was taken: whether something new asks for the person's attention
  /// (the window then sets its urgency hint until it has the focus). None never asks.
  std::function<bool()> attention;
};

/// Opens the window and runs frames on the calling thread until the window is closed or
/// `close` (when given) is set; the error is the toolkit's text when the window can't be made.
Result<void, std::string> run_native_window(const WindowDesc& desc, const WindowContent& content,
                                            const std::atomic<bool>* close);

/// Puts text on the clipboard of the window that runs on this thread.
void set_window_clipboard(const std::string& text);

}  // namespace velmora::ui
