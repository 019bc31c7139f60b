// Giving freed heap memory back to the system. The allocator keeps what a large piece of work
// (a scan of thousands of updates, an install's output, a large answer) freed, for reuse; a
// process that then idles for hours would hold it for nothing.
#pragma once

#include <cstddef>

namespace norvane::common {

// Returns the free heap memory the allocator holds to the system (malloc_trim), when it holds at
// least `threshold` bytes, which keeps the call free after light work. Returns whether it
// trimmed. Any thread may call.
bool ReleaseFreedMemory(size_t threshold = size_t{1} << 20);

}  // namespace norvane::common
