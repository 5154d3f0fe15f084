#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmor::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Also returns whole free pages inside every arena, not only the top.
  malloc_trim(0);
#endif
}

void LimitAllocatorHeaps(int heaps) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, heaps);
#else
  (void)heaps;
#endif
}

}  // namespace velmor::platform
