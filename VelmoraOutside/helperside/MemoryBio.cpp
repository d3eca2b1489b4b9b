#include "VelmoraOutside/helperside/MemoryBio.h"

#include <climits>

namespace velmora {

BioOwner memoryBio(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > INT_MAX) return {};
  // OpenSSL refuses a null start even for no bytes, which an empty span may have.
  static constexpr std::uint8_t kNothing = 0;
  const void* start = bytes.empty() ? &kNothing : bytes.data();
  return BioOwner(BIO_new_mem_buf(start, static_cast<int>(bytes.size())));
}

}  // namespace velmora
