// A plain test client of the helper's socket: one connection, one frame out, one frame back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace RawClient {

// A connected socket to `path` with a receive timeout of `seconds`, or an empty one.
UniqueFd connect(const std::string& path, double seconds = 10);

// Sends `payload` as one frame and gives the reply frame's payload, or absent when the helper
// closed the connection without one (HelperExchange, checking that the helper runs as this
// user; each receive waits `seconds` rounded up to whole seconds, at least 1).
std::optional<Bytes> exchange(const std::string& path, const Bytes& payload, double seconds = 10);
inline std::optional<std::string> exchange(const std::string& path, std::string_view json,
                                           double seconds = 10) {
  auto reply = exchange(path, bytesOf(json), seconds);
  if (!reply) return std::nullopt;
  return std::string(textOf(*reply));
}

// Waits up to `seconds` until a stream socket listens at `path`, as the kernel's table of Unix
// sockets shows it, without connecting to it; false when none does in time.
bool waitUntilListening(const std::string& path, double seconds = 20);

// True when the peer closed `fd` without sending anything more (waits up to `seconds`).
bool closedWithoutReply(int fd, double seconds = 10);

}  // namespace RawClient

}  // namespace velmora
