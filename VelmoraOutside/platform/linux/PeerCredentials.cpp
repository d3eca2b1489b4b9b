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

}  // namespace PeerCredentials

}  // namespace velmora
