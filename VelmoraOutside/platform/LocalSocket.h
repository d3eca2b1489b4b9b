// LocalSocket: the connecting end of a Unix-domain stream socket, as the application's client
// uses it: blocking, with a bounded wait for each receive.
//
//   auto address = HelperWire::address(path);
//   UniqueFd fd = address ? LocalSocket::connect(*address, 30) : UniqueFd();
//   if (!fd) return std::nullopt;  // nobody listens there
//
// The socket never raises SIGPIPE when it is written with HelperWire::write (which sends with
// MSG_NOSIGNAL; this platform has no per-socket option for it).
#pragma once

#include <sys/un.h>

#include <cstdint>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace LocalSocket {

// A new blocking Unix-domain stream socket, close-on-exec, on which every receive waits at most
// `receiveTimeoutSeconds` seconds, connected to `address` (passed with its full structure size).
// No send timeout is set: connecting waits for as long as the listener's queue is full. Empty
// when the socket cannot be made or connected. REQUIRES: receiveTimeoutSeconds >= 1.
UniqueFd connect(const sockaddr_un& address, std::int64_t receiveTimeoutSeconds);

}  // namespace LocalSocket
