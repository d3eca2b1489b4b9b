// FileWrites: following open files while another process writes to them, as a streaming run
// follows its tool's output files.
//
//   UniqueFd news = FileWrites::watch(std::array{file.descriptor()});
//   ... wait until `news` is readable (an event loop), read and drop what it holds ...
//   std::size_t got = FileWrites::readAt(file.descriptor(), buffer, sizeof buffer, offset);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace FileWrites {

// A new descriptor, close-on-exec and non-blocking, that becomes readable each time any of the
// open files `files` is written to, whoever writes; what it yields carries no meaning and is to
// be read and dropped. Writes made before it was made are not told: read the files once after
// making it. Empty on failure.
UniqueFd watch(std::span<const int> files);

// Reads up to `size` bytes at `offset` of the open file `fd` into `into`, without moving its
// position; the count read, 0 at the file's end or on failure. REQUIRES: size >= 1.
std::size_t readAt(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset);

// Writes all `size` bytes of `from` at the end of the open file `fd`; false when not all could
// be written (the file system is full, or another failure).
bool append(int fd, const std::uint8_t* from, std::size_t size);

// Cuts the open file `fd` to nothing; false on failure.
bool empty(int fd);

}  // namespace FileWrites

}  // namespace velmora
