#pragma once
// Names of threads, as debuggers and process lists show them.

#include <string>
#include <string_view>

namespace velmora::platform {

/// Names the calling thread; the system keeps at most 15 bytes of it. A failure is ignored.
void set_current_thread_name(std::string_view name);

/// The calling thread's name, empty when it can't be read.
std::string current_thread_name();

}  // namespace velmora::platform
