// SignatureCache: verifications of program files, kept so that a program that connects again
// and again is not hashed again and again.
//
// A verification is reused only for the very same file (device, inode, size, modification and
// change times) checked against the very same anchors, only while the chain it found stays
// valid, and only when it found a chain to the anchors. Any change to the file's bytes, or
// another file, forces a fresh verification. Nothing about processes is kept here.
//
//   static SignatureCache cache;
//   std::optional<CodeSignature::SignedCode> code = cache.verify(program.get(), anchors);
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "VelmoraOutside/CodeSignature.h"
#include "VelmoraOutside/TrustAnchors.h"

class SignatureCache {
 public:
  // The largest program file verified; larger ones give absent.
  static constexpr std::size_t maxFileSize = std::size_t{1} << 30;

  explicit SignatureCache(std::size_t capacity = 64) : capacity_(capacity) {}

  // CodeSignature::verify of the regular file open for reading at `fd` (read from its start,
  // whatever its offset), or absent when it cannot be read whole, changes while it is read, or
  // its signature does not verify. Safe to call from several threads at once.
  std::optional<CodeSignature::SignedCode> verify(int fd, const TrustAnchors& anchors);

 private:
  // The identity of a file's bytes, and the anchors they were checked against.
  using Key = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t,
                         std::int64_t, std::array<std::uint8_t, 32>>;

  const std::size_t capacity_;
  std::mutex mutex_;
  std::map<Key, CodeSignature::SignedCode> verified_;
};
