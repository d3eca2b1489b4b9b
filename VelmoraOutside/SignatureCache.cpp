/*
 * Verifies the signature of a program file through its open descriptor, reusing earlier results.
 * The file's status gives a key, which is looked up under the mutex; on a miss the file is read
 * and verified with the mutex released, so two threads may verify the same file at once. Only
 * anchored results are stored.
 */
#include "VelmoraOutside/SignatureCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "VelmoraOutside/platform/Eintr.h"

namespace {

std::optional<struct stat> statusOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return std::nullopt;
  }
  return status;
}

std::optional<Bytes> readWhole(int fd, std::size_t size) {
  Bytes bytes(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = retryOnEintr(
        [&] { return ::pread(fd, bytes.data() + have, size - have, static_cast<off_t>(have)); });
    // Zero means the file ended before the size fstat gave, so it fails rather than leave a
    // zero-filled tail.
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

std::optional<CodeSignature::SignedCode> SignatureCache::verify(int fd,
                                                                const TrustAnchors& anchors) {
  const auto before = statusOf(fd);
  if (!before || static_cast<std::uint64_t>(before->st_size) > maxFileSize) return std::nullopt;
  const auto keyOf = [&](const struct stat& s) {
    return Key{s.st_dev,          s.st_ino,         s.st_size,         s.st_mtim.tv_sec,
               s.st_mtim.tv_nsec, s.st_ctim.tv_sec, s.st_ctim.tv_nsec, anchors.fingerprint()};
  };
  const Key key = keyOf(*before);
  {
    std::lock_guard lock(mutex_);
    auto found = verified_.find(key);
    if (found != verified_.end()) {
      if (std::time(nullptr) < found->second.anchoredUntil) return found->second;
      verified_.erase(found);
    }
  }

  auto bytes = readWhole(fd, static_cast<std::size_t>(before->st_size));
  const auto after = statusOf(fd);
  // An unchanged key ties the bytes read to the key they are stored under.
  if (!bytes || !after || keyOf(*after) != key) return std::nullopt;
  auto code = CodeSignature::verify(*bytes, anchors);
  if (code && code->anchored) {
    std::lock_guard lock(mutex_);
    // A full cache is emptied whole: at capacity 64, the 65th file leaves one entry.
    if (verified_.size() >= capacity_) verified_.clear();
    verified_.insert_or_assign(key, *code);
  }
  return code;
}
