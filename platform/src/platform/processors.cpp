/*
 * Counts the CPUs in the calling thread's affinity mask; when that query fails or counts none, it
 * falls back to the online processor count, and to 1 if that also fails.
 */
#include "platform/processors.hpp"

#include <sched.h>
#include <unistd.h>

namespace velmora::platform {

unsigned usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace velmora::platform
