/*
 * Creates a private, uniquely named file in the temporary folder and removes it when the object
 * holding it is destroyed. Reading back goes through the descriptor at explicit offsets, so it
 * neither depends on the file position nor moves it.
 */
#include "VelmoraOutside/platform/TemporaryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/TemporaryFolder.h"
#include "VelmoraOutside/platform/Uuid.h"

namespace velmora {

std::optional<TemporaryFile> TemporaryFile::create(std::string_view prefix) {
  const auto uuid = Uuid::random();
  if (!uuid) return std::nullopt;
  std::string path = TemporaryFolder::path();
  if (path.back() != '/') path += '/';
  path += prefix;
  path += *uuid;

  UniqueFd descriptor(retryOnEintr([&] {
    // O_EXCL makes an existing name, even a dangling link, an error, so the file opened is one
    // made here.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!descriptor) return std::nullopt;
  // From here the object owns the file, so a failing fchmod below also unlinks it.
  TemporaryFile file(std::move(path), std::move(descriptor));
  // Exactly 0600, whatever the process's file mode creation mask took away.
  if (::fchmod(file.descriptor(), 0600) != 0) return std::nullopt;
  return file;
}

TemporaryFile::~TemporaryFile() {
  descriptor_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<Bytes> TemporaryFile::contents(std::size_t limit) const {
  struct stat info {};
  if (::fstat(descriptor(), &info) != 0) return std::nullopt;
  // One byte more than the file holds, so that its end is seen without growing the buffer.
  const auto size = static_cast<std::size_t>(info.st_size);
  // With a limit of 100, a 10-byte file gets 11 bytes: one read fills 10, the next returns 0 and
  // ends the loop.
  Bytes bytes(size < limit ? size + 1 : limit);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // A longer file is cut at `limit` without an error.
      if (have == limit) break;
      bytes.resize(std::min(limit, have + 65536));  // the file has grown since
    }
    const ssize_t n = retryOnEintr([&] {
      return ::pread(descriptor(), bytes.data() + have, bytes.size() - have,
                     static_cast<off_t>(have));
    });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace velmora
