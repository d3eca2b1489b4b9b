// DescriptorReads: reading a file or socket descriptor until a given count of bytes or until its
// end, with every interrupted call (EINTR) repeated, so that no caller writes the loop again.
//
//   std::array<std::uint8_t, 4> header;
//   if (!DescriptorReads::readExactly(fd, header.data(), header.size())) return std::nullopt;
//   std::optional<std::string> text = DescriptorReads::readToEnd<std::string>(fd, 1 << 20);
//
// On a failure errno is as the failing call left it. A descriptor with a receive timeout that
// passes fails like any other error. REQUIRES: `fd` is open for reading and blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

namespace DescriptorReads {

// No bound on what readToEnd reads.
inline constexpr std::size_t noLimit = std::numeric_limits<std::size_t>::max();

// Reads exactly `size` bytes from the descriptor's position into `into`; false when it ends
// before that (then some may have been read) or a read fails.
bool readExactly(int fd, std::uint8_t* into, std::size_t size);

// The same from `offset` of the file (pread), leaving the file position as it was.
bool readExactlyAt(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset);

// Everything from the descriptor's position to its end, when that is at most `limit` bytes;
// absent when a read fails or there is more (then at most `limit` + 1 bytes have been read).
// Holds only what has arrived, in a buffer that doubles as it fills. Buffer: Bytes or
// std::string.
template <typename Buffer>
std::optional<Buffer> readToEnd(int fd, std::size_t limit = noLimit);

extern template std::optional<Bytes> readToEnd<Bytes>(int fd, std::size_t limit);
extern template std::optional<std::string> readToEnd<std::string>(int fd, std::size_t limit);

}  // namespace DescriptorReads

}  // namespace velmora
