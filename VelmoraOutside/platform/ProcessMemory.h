// ProcessMemory: how the process's memory allocator hands memory back to the system.
#pragma once

#include <cstddef>

namespace velmora {

namespace ProcessMemory {

// Makes every block of `bytes` or more come from the system on its own and go back to it as
// soon as it is freed, so that a long-running process returns to its size after large
// messages instead of keeping their memory for later. Call once, early; affects the whole
// process.
void releaseLargeBlocksWhenFreed(std::size_t bytes);

}  // namespace ProcessMemory

}  // namespace velmora
