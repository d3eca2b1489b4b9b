// Large pages are transparent huge pages (2 MiB on the common processors), asked for with
// madvise(MADV_HUGEPAGE) on the whole 2 MiB blocks inside the buffer, so that the advice never
// reaches memory the buffer does not own. Where the system offers them only on request (the
// "madvise" setting) nothing else asks for them; where it offers them always they come anyway
// (the advice may then let a fault wait for memory to be compacted); where never, it is ignored.
#include "VelmoraOutside/platform/LargeBuffers.h"

#include <sys/mman.h>

#include <cstdint>

namespace velmora {

namespace LargeBuffers {

void prepareToFill(void* data, std::size_t size) {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  if (size < 2 * kLargePage) return;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (first + size) & ~(kLargePage - 1);
  if (end <= begin) return;
  // A refusal (no large pages in this kernel) leaves the memory as it was.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace LargeBuffers

}  // namespace velmora
