// The kernel's report of who is at the other end of a connected Unix socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace velmora {

namespace PeerCredentials {

// The peer's user id as the kernel recorded it when the connection was made, or absent when
// `fd` is not a connected Unix socket.
std::optional<uid_t> userId(int fd);

// The peer's process id as the kernel recorded it when the connection was made, as this
// process numbers processes; absent when `fd` is not a connected Unix socket or the peer's
// process is beyond this process's view.
std::optional<pid_t> processId(int fd);

}  // namespace PeerCredentials

}  // namespace velmora
