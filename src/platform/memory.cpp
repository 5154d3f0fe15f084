#include "platform/memory.h"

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

}  // namespace velmor::platform
