/*
 * Ignores SIGPIPE for the whole process, so such writes return EPIPE instead.
 */
#include "platform/signals.hpp"

#include <csignal>

namespace velmora::platform {

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velmora::platform
