#pragma once
// The program's two windows: the host window of a running session and the invite window of a
// clicked link.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "host/host_windows.hpp"
#include "ui/draw_log.hpp"
#include "ui/host_view.hpp"
#include "ui/invite_window.hpp"

namespace velmora::ui {

/// Someone watching the frames (tests, tools): each frame's data and where its texts went,
/// called on the window's thread after the frame was shown.
struct FrameWatch {
  std::function<void(const HostView&, const DrawLog&)> host;
  std::function<void(const InviteWindowView&, const DrawLog&)> invite;
};

/// Shows the host window, titled "{session} — Velmora", on the calling thread until it is
/// closed or `close` is set; the error "window failed: {}" when it can't be opened.
Result<void, HostError> run_gui(std::shared_ptr<HostState> state,
                                std::shared_ptr<const std::atomic<bool>> close,
                                const FrameWatch* watch = nullptr);

/// Shows the invite window ("Velmora invite", 440 x 260) until it is closed or `close` is set;
/// the error "window failed: {}" when it can't be opened. With `keep_copied_link`, a link
/// copied from it stays on the clipboard after the window closes (served by a child process
/// forked before the window opens, so only while this process has one thread).
Result<void, HostError> show_invite_window(const std::string& link,
                                           const Result<InviteLink, LinkError>& parsed,
                                           const FrameWatch* watch = nullptr,
                                           const std::atomic<bool>* close = nullptr,
                                           bool keep_copied_link = false);

/// The two windows as the program's start-up takes them.
HostWindows host_windows();

}  // namespace velmora::ui
