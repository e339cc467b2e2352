/*
 * Gives the running process's id from getpid(), cast to int.
 */
#include "platform/process_id.hpp"

#include <unistd.h>

namespace velmora::platform {

int current_process_id() {
  return static_cast<int>(::getpid());
}

}  // namespace velmora::platform
