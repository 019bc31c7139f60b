// Giving freed heap memory back to the system. The allocator keeps what a large piece of work
// (a scan of thousands of updates, an install's output, a large answer) freed, for reuse; a
// process that then idles for hours would hold it for nothing.
#pragma once

#include <cstddef>

namespace norvane::common {

// Makes every thread allocate from the one main heap (malloc's M_ARENA_MAX of 1), to be called
// first thing in main. A thread of its own (a scan task) otherwise gets an arena of its own, whose
// free top malloc_trim never gives back: after a scan of 10,000 updates that kept 2.4 MiB. The
// agent's few threads do not contend for the heap.
void UseOneHeapArena();

// Returns the free heap memory the allocator holds to the system (malloc_trim), when it holds at
// least `threshold` bytes, which keeps the call free after light work. Returns whether it
// trimmed. Any thread may call.
bool ReleaseFreedMemory(size_t threshold = size_t{1} << 20);

}  // namespace norvane::common
