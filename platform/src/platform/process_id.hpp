#pragma once
// The running process's id, for names that must not clash between processes.

namespace velmora::platform {

/// This process's id.
int current_process_id();

}  // namespace velmora::platform
