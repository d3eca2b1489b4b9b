/*
 * Keeps files in a folder closed to other users. The descriptor from open serves as `folder` for
 * read and replace, so both work in the very folder that was checked, even if its path later leads
 * elsewhere. A file is replaced by renaming a finished one over it, so a reader opens either the
 * old content or the new, never a half-written mix.
 */
#include "VelmoraOutside/platform/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/Uuid.h"

namespace velmora {

namespace PrivateFolder {

namespace {

// Whether `facts` tell an item of this process's effective user that nobody else may use.
bool isOwnAndClosed(const struct stat& facts) {
  // 0700 passes; 0750 leaves 050 under the mask and fails.
  return facts.st_uid == ::geteuid() && (facts.st_mode & 077) == 0;
}

bool writeAll(int fd, const Bytes& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        retryOnEintr([&] { return ::write(fd, bytes.data() + written, bytes.size() - written); });
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UniqueFd open(const std::string& path) {
  // Only a plain absolute path: no ".", "..", empty component or trailing "/".
  if (path.empty() || path[0] != '/' || Path::standardized(path) != path || path == "/") {
    return UniqueFd();
  }
  const UniqueFd parent = FileSystem::openFolderNoLinks(Path::folderOf(path));
  if (!parent) return UniqueFd();
  const std::string name = Path::lastComponent(path);
  // A folder already there is accepted here and judged below like a new one, through its
  // descriptor.
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd folder(retryOnEintr([&] {
    return ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat facts {};
  if (!folder || ::fstat(folder.get(), &facts) != 0 || !S_ISDIR(facts.st_mode) ||
      !isOwnAndClosed(facts)) {
    return UniqueFd();
  }
  return folder;
}

std::optional<Bytes> read(int folder, const std::string& name, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO of that name from blocking the open until a writer comes; S_ISREG then
  // refuses it.
  const UniqueFd file(retryOnEintr([&] {
    return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat facts {};
  if (!file || ::fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      facts.st_uid != ::geteuid() || static_cast<std::uint64_t>(facts.st_size) > limit) {
    return std::nullopt;
  }
  // One byte more than allowed tells a file that grew since.
  auto bytes = FileSystem::readUpTo(file.get(), static_cast<std::int64_t>(limit) + 1);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return bytes;
}

bool replace(int folder, const std::string& name, const Bytes& bytes) {
  // What a killed writer left goes first.
  const std::string prefix = name + ".new-";
  // This would also remove the temporary file of a replace still running for the same `name`,
  // whose rename then fails: run one at a time.
  for (const auto& entry : FileSystem::namesIn(folder).value_or(std::vector<std::string>{})) {
    if (entry.starts_with(prefix)) ::unlinkat(folder, entry.c_str(), 0);
  }
  const auto uuid = Uuid::random();
  if (!uuid) return false;
  const std::string temporary = prefix + *uuid;
  UniqueFd file(retryOnEintr([&] {
    return ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  }));
  if (!file) return false;
  // The order matters: the bytes reach the disk before the name leads to them. release() leaves
  // the closing to this call, so its failure counts and the descriptor is not closed twice.
  const bool written = writeAll(file.get(), bytes) && ::fsync(file.get()) == 0 &&
                       ::close(file.release()) == 0 &&
                       ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!written) ::unlinkat(folder, temporary.c_str(), 0);
  return written;
}

}  // namespace PrivateFolder

}  // namespace velmora
