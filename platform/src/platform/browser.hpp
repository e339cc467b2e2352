#pragma once
// Opening an address in the person's web browser.

#include <string>
#include <system_error>

namespace velmora::platform {

/// Starts the program that $BROWSER names (when set and not empty), else xdg-open, found on
/// PATH, with `address` as its one argument, and returns without waiting for it. The program
/// gets no terminal input or output and none of our descriptors, and runs in a session of its
/// own; it is reaped when it ends. The error when it can't be started.
std::error_code open_in_browser(const std::string& address);

}  // namespace velmora::platform
