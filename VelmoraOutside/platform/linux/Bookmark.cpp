/*
 * Turns an absolute path into a small byte record and back. `make` stores the path with the device
 * and inode numbers it has at that moment; `resolve` returns the stored path and calls it stale
 * when `stat` now gives other numbers. Both fail when the path leads to nothing. `startAccessing`
 * takes a plain path, not a record, and only tests that the folder can be opened and listed.
 */
#include "VelmoraOutside/platform/Bookmark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

namespace Bookmark {

namespace {

// The layout, version 1: "VLBM", the version byte, the item's device and inode numbers (each 8
// bytes, most significant first), then the path's bytes to the end.
constexpr std::string_view kMagic = "VLBM";
constexpr std::uint8_t kVersion = 1;
// 21 bytes: the version is at 4, the device at 5, the inode at 13 and the path at 21. The offsets
// in `resolve` must change with this.
constexpr std::size_t kHeaderSize = 4 + 1 + 8 + 8;

void append64(Bytes& bytes, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

std::uint64_t read64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | bytes[i];
  return value;
}

bool isUsablePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<Bytes> make(const std::string& path) {
  if (!isUsablePath(path)) return std::nullopt;
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  Bytes bytes(kMagic.begin(), kMagic.end());
  bytes.push_back(kVersion);
  append64(bytes, facts.st_dev);
  append64(bytes, facts.st_ino);
  bytes.insert(bytes.end(), path.begin(), path.end());
  return bytes;
}

std::optional<Resolution> resolve(const Bytes& bookmark) {
  // At least one path byte must follow the header. The size is tested first, so the fixed offsets
  // read below are within the bytes.
  if (bookmark.size() <= kHeaderSize || textOf(bookmark).substr(0, 4) != kMagic ||
      bookmark[4] != kVersion) {
    return std::nullopt;
  }
  const std::uint64_t device = read64(bookmark.data() + 5);
  const std::uint64_t inode = read64(bookmark.data() + 13);
  std::string path(textOf(bookmark).substr(kHeaderSize));
  if (!isUsablePath(path)) return std::nullopt;
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  const bool isStale = facts.st_dev != device || facts.st_ino != inode;
  return Resolution{std::move(path), isStale};
}

bool startAccessing(const std::string& path) {
  const int fd =
      retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  errno = 0;
  // `readdir` returns null both at the end and on an error; only `errno`, cleared before, tells
  // them apart.
  const bool listed = ::readdir(listing) != nullptr || errno == 0;
  ::closedir(listing);
  return listed;
}

}  // namespace Bookmark

}  // namespace velmora
