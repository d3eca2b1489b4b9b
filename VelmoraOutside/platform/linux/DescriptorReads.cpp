/*
 * Reads from descriptors in loops, since one read may give less than was asked for. The exact
 * forms treat an early end of file as a failure, and may have filled part of the buffer by then.
 * `readToEnd` gives all that is left or nothing.
 */
#include "VelmoraOutside/platform/DescriptorReads.h"

#include <unistd.h>

#include <algorithm>

#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

namespace DescriptorReads {
namespace {

// The first size of readToEnd's buffer.
constexpr std::size_t kFirstSize = 16384;

}  // namespace

bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = retryOnEintr([&] { return ::read(fd, into, size); });
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// `pread` takes its own offset and leaves the descriptor's position alone.
bool readExactlyAt(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got =
        retryOnEintr([&] { return ::pread(fd, into, size, static_cast<off_t>(offset)); });
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

template <typename Buffer>
std::optional<Buffer> readToEnd(int fd, std::size_t limit) {
  // One byte more than `limit` tells that there is more.
  const std::size_t most = limit == noLimit ? noLimit : limit + 1;
  Buffer buffer;
  std::size_t have = 0;
  while (have < most) {
    // Grows only when full, so a read never has size 0, which would look like the end. With a
    // limit of 20000 the sizes are 16384, then 20001.
    if (have == buffer.size()) {
      buffer.resize(std::min(most, std::max(kFirstSize, 2 * have)));
    }
    const ssize_t got = retryOnEintr([&] {
      return ::read(fd, reinterpret_cast<std::uint8_t*>(buffer.data()) + have,
                    buffer.size() - have);
    });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > limit) return std::nullopt;
  buffer.resize(have);
  return buffer;
}

// The template's body is in this file, so other files can use just the buffer types instantiated
// here.
template std::optional<Bytes> readToEnd<Bytes>(int fd, std::size_t limit);
template std::optional<std::string> readToEnd<std::string>(int fd, std::size_t limit);

}  // namespace DescriptorReads

}  // namespace velmora
