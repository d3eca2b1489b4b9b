/*
 * Asks the kernel with SO_PEERCRED who is at the other end of the socket `fd`, and gives the user
 * or process id, or nothing when the call fails or fills in another size.
 */
#include "VelmoraOutside/platform/PeerCredentials.h"

#include <sys/socket.h>

namespace velmora {

namespace PeerCredentials {

std::optional<uid_t> userId(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

std::optional<pid_t> processId(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // An id of 0 names no process visible from here, so it counts as no answer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  return credentials.pid;
}

}  // namespace PeerCredentials

}  // namespace velmora
