/*
 * Builds the socket's path and carries length-prefixed frames over a descriptor, either blocking
 * or bounded by a deadline. Both read overloads share readFrame and differ only in the callable
 * that fetches an exact number of bytes; nextPayloadPart decides where those bytes go. Writes with
 * a deadline all end in writeRest, which alternates between waiting for the socket and
 * sendWithoutWaiting. Progress is a single count over header and payload together, kept by the
 * caller, so a partly sent frame can be resumed at any byte.
 */
#include "VelmoraOutside/messages/HelperWire.h"

#include <unistd.h>

#include <algorithm>
#include <span>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/platform/BigEndian.h"
#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/LargeBuffers.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace HelperWire {
namespace {

// Writes all `size` bytes; true when every byte was written.
bool writeAll(const std::uint8_t* bytes, std::size_t size, int fd) {
  while (size > 0) {
    const std::size_t written = LocalSocket::sendSome(fd, bytes, size);
    // Zero bytes taken counts as failure, which also keeps this loop from spinning without
    // progress.
    if (written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Receives exactly `size` bytes into `into` from the socket `fd` by `deadline`.
bool receiveAllBy(int fd, std::uint8_t* into, std::size_t size, Deadline deadline) {
  while (size > 0) {
    // Every pass waits against the same fixed deadline, so a slow peer cannot extend it. A receive
    // that brings no bytes but has not ended simply leads back here.
    if (!LocalSocket::waitUntilReady(fd, LocalSocket::Readiness::readable, deadline)) return false;
    const auto got = LocalSocket::receiveWithoutWaiting(fd, into, size);
    if (got.outcome == LocalSocket::Transfer::Outcome::ended) return false;
    into += got.bytes;
    size -= got.bytes;
  }
  return true;
}

// The payload of one frame whose bytes `readExactly(into, size)` brings, as read() promises.
template <typename ReadExactly>
std::optional<Bytes> readFrame(ReadExactly&& readExactly) {
  FrameHeader header{};
  if (!readExactly(header.data(), header.size())) return std::nullopt;
  const std::uint32_t n = payloadLength(header);
  if (n > maxPayload) return std::nullopt;
  Bytes payload;
  // nextPayloadPart takes payload.size() as the count of bytes arrived, so each part must be
  // filled completely before the next call. For n = 0 the first call still reserves readSlack,
  // then gives an empty part.
  for (auto part = nextPayloadPart(payload, n); !part.empty(); part = nextPayloadPart(payload, n)) {
    if (!readExactly(part.data(), part.size())) return std::nullopt;
  }
  return payload;
}

}  // namespace

std::string socketPath(std::string_view home, bool sandboxed) {
  std::string path(home);
  if (!sandboxed) {
    path += "/Library/Containers/";
    path += VelmoraBuild::appBundleID;
    path += "/Data";
  }
  path += '/';
  path += socketName;
  return path;
}

std::string flatpakSocketPath(std::string_view runtimeFolder) {
  std::string path(runtimeFolder);
  path += "/app/";
  path += VelmoraBuild::appBundleID;
  path += '/';
  path += socketName;
  return path;
}

bool fitsSocketPath(std::string_view path) {
  // A socket address holds its path as a C string, so a zero byte would cut it short and name
  // another file.
  return path.size() <= maxPathBytes && path.find('\0') == std::string_view::npos;
}

FrameHeader frameHeader(std::uint32_t payloadLength) {
  return BigEndian::encode32(payloadLength);
}

std::uint32_t payloadLength(const FrameHeader& header) {
  return BigEndian::decode32(header.data());
}

std::size_t frameCapacityAfter(std::size_t capacity, std::uint32_t length) {
  const std::size_t next = std::max<std::size_t>(2 * capacity, 4096);
  // For a length of 10000 starting from no capacity, the steps are 4096, 8192 and then 10064,
  // since 16384 would hold the payload.
  return next >= length ? length + readSlack : next;
}

std::span<std::uint8_t> nextPayloadPart(Bytes& payload, std::uint32_t length) {
  const std::size_t whole = std::size_t{length} + readSlack;
  const std::size_t have = payload.size();
  // Size alone is not enough: a complete payload without its slack goes on to the reserve below,
  // and the part returned is then empty.
  if (have >= length && payload.capacity() >= whole) return {};
  // The first MiB grows the buffer as it arrives; then the payload's whole place is taken at
  // once, so that a large payload is not moved again as it grows. Of that place no more is
  // written than twice what has arrived.
  constexpr std::size_t kWholeAfter = 1 << 20;
  const std::size_t capacity = payload.capacity();
  payload.reserve(have >= kWholeAfter ? whole : frameCapacityAfter(capacity, length));
  // Only a changed capacity means new memory, and only the space behind the bytes already held is
  // still to be filled.
  if (payload.capacity() != capacity) {
    LargeBuffers::prepareToFill(payload.data() + have, payload.capacity() - have);
  }
  // The size doubles up to the length: 10000 bytes come in parts of 4096, 4096 and 1808. It stays
  // within the capacity reserved above, so this resize does not move the buffer.
  payload.resize(std::min<std::size_t>(length, std::max<std::size_t>(2 * have, 4096)));
  return std::span<std::uint8_t>(payload).subspan(have);
}

bool write(const Bytes& payload, int fd) {
  // Checked before the cast, which would otherwise silently shorten the length and put the reader
  // out of step with the frames.
  if (payload.size() > UINT32_MAX) return false;
  const FrameHeader header = frameHeader(static_cast<std::uint32_t>(payload.size()));
  if (!writeAll(header.data(), header.size(), fd)) return false;
  return writeAll(payload.data(), payload.size(), fd);
}

std::optional<Bytes> read(int fd) {
  return readFrame([fd](std::uint8_t* into, std::size_t size) {
    return DescriptorReads::readExactly(fd, into, size);
  });
}

bool write(const Bytes& payload, int fd, Deadline deadline) {
  return writeRest(payload, fd, 0, deadline);
}

std::size_t frameSize(const Bytes& payload) {
  return sizeof(FrameHeader) + payload.size();
}

std::optional<std::size_t> sendWithoutWaiting(const Bytes& payload, int fd, std::size_t sent) {
  if (payload.size() > UINT32_MAX) return std::nullopt;
  const FrameHeader header = frameHeader(static_cast<std::uint32_t>(payload.size()));
  // Splits the count between the two pieces: sent = 2 leaves two header bytes and the whole
  // payload, while sent = 6 leaves no header and starts at payload byte 2. `sent` must not exceed
  // frameSize(payload).
  const std::size_t inHeader = std::min(sent, header.size());
  const auto first = std::span<const std::uint8_t>(header).subspan(inHeader);
  const auto second = std::span<const std::uint8_t>(payload).subspan(sent - inHeader);
  if (first.empty() && second.empty()) return sent;
  const auto moved = LocalSocket::sendWithoutWaiting(fd, first, second);
  if (moved.outcome == LocalSocket::Transfer::Outcome::ended) return std::nullopt;
  return sent + moved.bytes;
}

bool writePassing(const Bytes& payload, int fd, std::span<const int> descriptors,
                  Deadline deadline) {
  if (payload.size() > UINT32_MAX) return false;
  const FrameHeader header = frameHeader(static_cast<std::uint32_t>(payload.size()));
  // Only the header goes out with the descriptors. Even if fewer than its 4 bytes were taken,
  // writeRest continues from that count without passing the descriptors again.
  const std::size_t sent = LocalSocket::sendPassing(fd, header.data(), header.size(), descriptors);
  return sent > 0 && writeRest(payload, fd, sent, deadline);
}

bool writeRest(const Bytes& payload, int fd, std::size_t sent, Deadline deadline) {
  const std::size_t size = frameSize(payload);
  while (sent < size) {
    if (!LocalSocket::waitUntilReady(fd, LocalSocket::Readiness::writable, deadline)) return false;
    // An unchanged count is not an error here; the loop waits again until the socket takes more or
    // the deadline ends it.
    const auto now = sendWithoutWaiting(payload, fd, sent);
    if (!now) return false;
    sent = *now;
  }
  return true;
}

std::optional<Bytes> read(int fd, Deadline deadline) {
  return readFrame([fd, deadline](std::uint8_t* into, std::size_t size) {
    return receiveAllBy(fd, into, size, deadline);
  });
}

}  // namespace HelperWire

}  // namespace velmora
