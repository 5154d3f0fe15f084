// The process's memory as the operating system sees it.
#pragma once

namespace velmor::platform {

// Hands memory the allocator holds free back to the operating system, so a
// burst of work does not leave the resident size high once it is over.
// Costs about a millisecond; nothing where the allocator offers no way.
void ReleaseFreeMemory();

}  // namespace velmor::platform
