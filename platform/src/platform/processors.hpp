#pragma once
// How many processors this process may run on.

namespace velmora::platform {

/// The processors the calling thread may run on (its affinity, as `taskset` sets it), at least 1.
unsigned usable_processor_count();

}  // namespace velmora::platform
