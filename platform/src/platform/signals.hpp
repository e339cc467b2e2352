#pragma once
// Process-wide signal settings.

namespace velmora::platform {

/// Makes a write to a closed pipe fail with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace velmora::platform
