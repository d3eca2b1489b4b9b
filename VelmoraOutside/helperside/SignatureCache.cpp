#include "VelmoraOutside/helperside/SignatureCache.h"

#include <unistd.h>

#include <ctime>

#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/FileSystem.h"

namespace velmora {

namespace {

// The `size` bytes at `offset` of the file at `fd`, or absent when they cannot all be read.
std::optional<Bytes> readAt(int fd, std::uint64_t offset, std::size_t size) {
  Bytes bytes(size);
  if (!DescriptorReads::readExactlyAt(fd, bytes.data(), size, offset)) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<SignatureCache::Key> SignatureCache::keyOf(int fd,
                                                         const TrustAnchors& anchors) const {
  auto identity = FileSystem::identityOf(fd);
  if (!identity) return std::nullopt;
  return Key{*identity, anchors.fingerprint()};
}

SignatureCache::Recollection SignatureCache::recall(int fd, const TrustAnchors& anchors) {
  const auto key = keyOf(fd, anchors);
  // What is no regular file, or too large, is known to fail without any work.
  if (!key || static_cast<std::uint64_t>(std::get<0>(*key).size) > maxFileSize) return {true, {}};
  return recall(*key);
}

SignatureCache::Recollection SignatureCache::recall(const Key& key) {
  return memory_.with([&](Memory& memory) -> Recollection {
    if (auto found = memory.verified.find(key); found != memory.verified.end()) {
      if (std::time(nullptr) < found->second.anchoredUntil) return {true, found->second};
      memory.verified.erase(found);
    }
    if (auto found = memory.failedUntil.find(key); found != memory.failedUntil.end()) {
      if (Clock::now() < found->second) return {true, {}};
      memory.failedUntil.erase(found);
    }
    return {};
  });
}

std::optional<CodeSignature::SignedCode> SignatureCache::verify(int fd,
                                                                const TrustAnchors& anchors) {
  const auto key = keyOf(fd, anchors);
  if (!key) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(std::get<0>(*key).size);
  if (size > maxFileSize) return std::nullopt;
  if (auto known = recall(*key); known.known) return known.code;

  std::lock_guard turn(turn_);
  // Another caller may have verified the same file while this one waited for its turn.
  if (auto known = recall(*key); known.known) return known.code;
  bool hashed = false;
  auto code = verifyAfresh(fd, size, anchors, hashed);
  // A file that changed while it was read is trusted neither now nor later under either
  // identity.
  const auto after = keyOf(fd, anchors);
  if (!after || *after != *key) return std::nullopt;
  // Failures found before hashing cost little to find again; those found by hashing are
  // remembered, so that the same file cannot be made to be hashed over and over.
  if (code || hashed) remember(*key, code);
  return code;
}

std::optional<CodeSignature::SignedCode> SignatureCache::verifyAfresh(int fd, std::uint64_t size,
                                                                      const TrustAnchors& anchors,
                                                                      bool& hashed) const {
  if (size < CodeSignature::trailerSize) return std::nullopt;
  const auto trailer = readAt(fd, size - CodeSignature::trailerSize, CodeSignature::trailerSize);
  if (!trailer) return std::nullopt;
  const auto layout = CodeSignature::layout(*trailer, size);
  if (!layout) return std::nullopt;
  std::optional<CodeSignature::Envelope> envelope;
  {
    const auto der = readAt(fd, layout->contentSize, layout->signatureSize);
    if (!der) return std::nullopt;
    envelope = CodeSignature::Envelope::decode(*der);
  }
  if (!envelope) return std::nullopt;
  const auto until = envelope->chainReaches(anchors);
  if (!until) return std::nullopt;
  hashed = true;
  if (!envelope->signsFile(fd, layout->contentSize)) return std::nullopt;
  return CodeSignature::SignedCode{envelope->signer(), true, *until};
}

void SignatureCache::remember(const Key& key,
                              const std::optional<CodeSignature::SignedCode>& code) {
  memory_.with([&](Memory& memory) {
    if (code) {
      if (memory.verified.size() >= capacity_) memory.verified.clear();
      memory.verified.insert_or_assign(key, *code);
      return;
    }
    const auto now = Clock::now();
    auto& failedUntil = memory.failedUntil;
    if (failedUntil.size() >= failureCapacity_) {
      std::erase_if(failedUntil, [&](const auto& entry) { return entry.second <= now; });
      // Each entry cost a whole hashing: dropping them all costs an attacker as much again.
      if (failedUntil.size() >= failureCapacity_) failedUntil.clear();
    }
    failedUntil.insert_or_assign(key, now + failureMemory);
  });
}

}  // namespace velmora
