#include "common/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvane::common {

void UseOneHeapArena() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

bool ReleaseFreedMemory(size_t threshold) {
#if defined(__GLIBC__)
  // fordblks counts the free bytes held in every arena (the scan tasks' threads have their own).
  struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < threshold) return false;
  ::malloc_trim(0);
  return true;
#else
  (void)threshold;
  return false;
#endif
}

}  // namespace norvane::common
