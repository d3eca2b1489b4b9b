#include "VelmoraOutside/platform/ProcessMemory.h"

#include <malloc.h>

#include <climits>

namespace velmora {

namespace ProcessMemory {

void releaseLargeBlocksWhenFreed(std::size_t bytes) {
  // A fixed threshold also ends glibc's raising of it after large blocks are freed, which would
  // otherwise keep later blocks of up to 32 MiB in its heaps.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes < INT_MAX ? bytes : INT_MAX));
}

}  // namespace ProcessMemory

}  // namespace velmora
