#pragma once
// The four link commands: registering, checking and removing the "velmora" URL scheme for the
// current user, and handing a clicked link to the editor's invite inbox.

#include <string>

#include "base/result.hpp"
#include "host/host_error.hpp"
#include "host/host_windows.hpp"
#include "host/options.hpp"

namespace velmora {

/// Carries out one link command and prints its line on standard output ("velmora:// links now
/// open with {}" after registering, "velmora:// link handler removed" after removing); the
/// invite window is shown when an opened link can't be handed over.
Result<void, HostError> run_link_command(const LinkCommand& command,
                                         const InviteWindowRunner& invite_window);

/// Sends the link to the editor's inbox; when the link doesn't parse, the port file is missing
/// or bad, or nothing listens, shows the invite window instead and gives its result.
Result<void, HostError> hand_link_to_plugin(const std::string& link,
                                            const InviteWindowRunner& invite_window);

}  // namespace velmora
