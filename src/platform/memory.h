// The process's memory as the operating system sees it.
#pragma once

namespace velmor::platform {

// Hands memory the allocator holds free back to the operating system, so a
// burst of work does not leave the resident size high once it is over.
// Costs about a millisecond; nothing where the allocator offers no way.
void ReleaseFreeMemory();

// Caps how many separate heaps the allocator keeps for its threads. The
// backend runs a thread per connection; with a heap per thread, a burst of
// connections leaves memory spread over many heaps that never shrinks back.
// Call before any thread starts.
void LimitAllocatorHeaps(int heaps);

}  // namespace velmor::platform
