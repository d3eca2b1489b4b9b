/*
 * Carries messages over a stream socket as frames, and names the path where that socket lives. A
 * frame is four length bytes and then the payload: write() sends both parts through writeAll, and
 * read() takes them back with readExactly. A failure partway leaves the stream in the middle of a
 * frame, so the descriptor can't be used for another one.
 */
#include "VelmoraOutside/HelperWire.h"

#include <unistd.h>

#include <algorithm>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace HelperWire {
namespace {

// Writes all `size` bytes; true when every byte was written.
bool writeAll(const std::uint8_t* bytes, std::size_t size, int fd) {
  while (size > 0) {
    const std::size_t written = LocalSocket::sendSome(fd, bytes, size);
    if (written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Reads exactly `size` bytes into `into`; false on end of stream or any failure.
bool readExactly(std::uint8_t* into, std::size_t size, int fd) {
  // With size 0, as for an empty payload, read() must not be called: its 0 would look like end of
  // stream.
  while (size > 0) {
    const ssize_t got = retryOnEintr([&] { return ::read(fd, into, size); });
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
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

bool fitsSocketPath(std::string_view path) {
  // A NUL byte would end the path early wherever it is read as a C string.
  return path.size() <= maxPathBytes && path.find('\0') == std::string_view::npos;
}

FrameHeader frameHeader(std::uint32_t payloadLength) {
  const auto n = payloadLength;
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::uint32_t payloadLength(const FrameHeader& h) {
  // Each byte is widened before its shift, since a uint8_t promotes to int and 0x80 << 24 would
  // reach the sign bit. {0, 0, 1, 0x2C} gives 256 + 44 = 300.
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
         h[3];
}

std::size_t frameCapacityAfter(std::size_t capacity, std::uint32_t length) {
  const std::size_t next = std::max<std::size_t>(2 * capacity, 4096);
  return next >= length ? length + readSlack : next;
}

bool write(const Bytes& payload, int fd) {
  if (payload.size() > UINT32_MAX) return false;
  const FrameHeader header = frameHeader(static_cast<std::uint32_t>(payload.size()));
  if (!writeAll(header.data(), header.size(), fd)) return false;
  return writeAll(payload.data(), payload.size(), fd);
}

std::optional<Bytes> read(int fd) {
  FrameHeader header{};
  if (!readExactly(header.data(), header.size(), fd)) return std::nullopt;
  const std::uint32_t n = payloadLength(header);
  if (n > maxPayload) return std::nullopt;
  Bytes payload;
  std::size_t have = 0;
  // Memory follows the bytes that have arrived, not the announced length: for n = 10000 the
  // reserved sizes are typically 4096, 8192, then 10000 + readSlack. The second condition secures
  // the slack even when no byte is left to read.
  while (have < n || payload.capacity() < n + readSlack) {
    payload.reserve(frameCapacityAfter(payload.capacity(), n));
    payload.resize(std::min<std::size_t>(n, payload.capacity()));
    if (!readExactly(payload.data() + have, payload.size() - have, fd)) return std::nullopt;
    have = payload.size();
  }
  return payload;
}

}  // namespace HelperWire
