#pragma once
// The program's two windows as the start-up calls them. The window library supplies them, so
// that this library and its tests need no window toolkit.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "host/core_api.hpp"
#include "host/host_error.hpp"

namespace velmora {

class HostState;

/// Runs the host window on the calling (main) thread until it is closed, or until `close` is
/// set from another thread; an error when the window can't be opened or run.
using HostWindowRunner = std::function<Result<void, HostError>(
    std::shared_ptr<HostState> state, std::shared_ptr<const std::atomic<bool>> close)>;

/// Shows the invite window for a clicked link until it is closed; an error when it can't be
/// opened.
using InviteWindowRunner = std::function<Result<void, HostError>(
    const std::string& link, const Result<InviteLink, LinkError>& parsed)>;

struct HostWindows {
  HostWindowRunner run_gui;
  InviteWindowRunner invite_window;
};

}  // namespace velmora
