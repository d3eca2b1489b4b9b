/*
 * Works on descriptors the caller already holds: an inotify descriptor reports modifications, and
 * the other calls read at an offset, write at the end or cut the file to nothing.
 */
#include "VelmoraOutside/platform/FileWrites.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

namespace FileWrites {

UniqueFd watch(std::span<const int> files) {
  UniqueFd news(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!news) return news;
  for (const int fd : files) {
    // The open file itself, through this process's table, whatever its name now names.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // One failed watch gives up the whole set, so the caller never gets a descriptor covering only
    // some files.
    if (::inotify_add_watch(news.get(), path.c_str(), IN_MODIFY) < 0) return UniqueFd();
  }
  return news;
}

std::size_t readAt(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
  const ssize_t got =
      retryOnEintr([&] { return ::pread(fd, into, size, static_cast<off_t>(offset)); });
  // End of file and a failed read both give 0.
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool append(int fd, const std::uint8_t* from, std::size_t size) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    // A short write is continued: with end 100 and 30 of 50 bytes written, the next call puts 20
    // bytes at 130.
    const ssize_t wrote = retryOnEintr(
        [&] { return ::pwrite(fd, from + done, size - done, end + static_cast<off_t>(done)); });
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool empty(int fd) {
  return retryOnEintr([&] { return ::ftruncate(fd, 0); }) == 0;
}

}  // namespace FileWrites

}  // namespace velmora
