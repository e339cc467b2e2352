#include "platform/heap.hpp"

#include <malloc.h>

namespace velmora::platform {

void hand_back_large_blocks() {
  // A fixed threshold also stops the allocator from adjusting it.
  (void)mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void hand_back_free_memory() {
  (void)malloc_trim(0);
}

}  // namespace velmora::platform
