#pragma once
// Keeps a copied text on the X clipboard after the window that copied it has gone. On X11 the
// clipboard is served by the program that owns it; a short-lived program (the invite window)
// would take the text with it when it ends. A small child process, forked before any window
// exists, takes over the clipboard when the window closes and serves it, with no window on
// screen, until another program takes the clipboard or `keep_limit` passes.

#include <chrono>
#include <string>

#include "platform/child_process.hpp"

namespace velmora::ui {

/// How long a kept clipboard text is served at most.
inline constexpr auto keep_limit = std::chrono::minutes(30);

/// The waiting child (its text goes down one pipe, one byte comes back once it owns the
/// clipboard); `pid` -1 when none could be started (the text then ends with the window).
using ClipboardKeeper = platform::ForkedHelper;

/// Forks the child; call while this process has only one thread (before the window opens). The
/// child holds none of this process's other descriptors and outlives it.
ClipboardKeeper start_clipboard_keeper();

/// Hands `text` to the child and waits (at most 2 s) until it owns the clipboard; true once it
/// does.
bool keep_clipboard(ClipboardKeeper& keeper, const std::string& text);

/// Lets the child go without a text: it ends at once.
void release_clipboard_keeper(ClipboardKeeper& keeper);

}  // namespace velmora::ui
