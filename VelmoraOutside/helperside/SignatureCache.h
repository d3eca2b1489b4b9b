// SignatureCache: verifications of program files, kept so that a program that connects again
// and again is not hashed again and again, and so that nobody can make it hash one file over
// and over.
//
// A verification is reused only for the very same file (device, inode, size, modification and
// change times) checked against the very same anchors. A success is kept while the chain it
// found stays valid; a failure found by hashing the file is kept for failureMemory. Any change
// to the file's bytes, or another file, forces a fresh verification. Nothing about processes
// is kept here.
//
//   static SignatureCache cache;
//   std::optional<CodeSignature::SignedCode> code = cache.verify(program.get(), anchors);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/helperside/TrustAnchors.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/Locked.h"

namespace velmora {

class SignatureCache {
 public:
  // The largest program file verified; larger ones give absent.
  static constexpr std::uint64_t maxFileSize = std::uint64_t{1} << 30;
  // How long a failure found by hashing a file is remembered.
  static constexpr std::chrono::seconds failureMemory{30};

  explicit SignatureCache(std::size_t capacity = 64, std::size_t failureCapacity = 256)
      : capacity_(capacity), failureCapacity_(failureCapacity) {}

  // What the cache remembers of the regular file open at `fd`, as it is now.
  struct Recollection {
    bool known = false;                             // false: the file has to be verified afresh
    std::optional<CodeSignature::SignedCode> code;  // when known: its signer, or absent: failed
  };
  Recollection recall(int fd, const TrustAnchors& anchors);

  // The signer of the regular file open for reading at `fd` (read from its start, whatever its
  // offset) when its signature matches its signed bytes and the signer's chain leads to
  // `anchors`; absent otherwise: unsigned, larger than maxFileSize, unreadable, changed while
  // read, not matching, or not leading to the anchors. Answers from memory when it can.
  // Otherwise it verifies afresh, one file at a time per cache (callers wait for their turn):
  // it reads the trailer, bounds the signature and reads it, checks the chain, and only then
  // hashes the signed bytes in chunks; it holds at most the signature and one chunk.
  // Safe to call from several threads at once.
  std::optional<CodeSignature::SignedCode> verify(int fd, const TrustAnchors& anchors);

 private:
  // The identity of a file's bytes, and the anchors they were checked against.
  using Key = std::tuple<FileSystem::FileIdentity, std::array<std::uint8_t, 32>>;
  using Clock = std::chrono::steady_clock;

  std::optional<Key> keyOf(int fd, const TrustAnchors& anchors) const;
  Recollection recall(const Key& key);
  // A fresh verification; sets `hashed` when it came as far as hashing the signed bytes.
  std::optional<CodeSignature::SignedCode> verifyAfresh(int fd, std::uint64_t size,
                                                        const TrustAnchors& anchors,
                                                        bool& hashed) const;
  void remember(const Key& key, const std::optional<CodeSignature::SignedCode>& code);

  // What the cache remembers: the signers of files found valid, and until when files found
  // invalid count as invalid without another look.
  struct Memory {
    std::map<Key, CodeSignature::SignedCode> verified;
    std::map<Key, Clock::time_point> failedUntil;
  };

  const std::size_t capacity_;
  const std::size_t failureCapacity_;
  std::mutex turn_;  // held by the one fresh verification under way
  Locked<Memory> memory_{Memory{}};
};

}  // namespace velmora
