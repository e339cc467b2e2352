#pragma once
// How the process's heap hands memory back to the system.

namespace velmora::platform {

/// Makes every large allocation (1 MiB or more) a mapping of its own, given back the moment it is
/// freed. Left to itself the allocator raises that threshold to the largest block freed so far,
/// after which blocks of a few MiB (messages, document states) come from its arenas, where what
/// is freed between blocks in use stays with the process. Called once at start-up.
void hand_back_large_blocks();

/// Gives the memory the allocator holds free, in every arena, back to the system; for after
/// large structures made of many small blocks were freed.
void hand_back_free_memory();

}  // namespace velmora::platform
