#include "VelmoraOutside/messages/PeerUser.h"

#include <unistd.h>

#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/PeerCredentials.h"

namespace velmora {

namespace PeerUser {

bool isSameUser(int fd) {
  auto peer = PeerCredentials::userId(fd);
  // The kernel reports credentials also for a listening socket: its own.
  return peer && *peer == ::getuid() && LocalSocket::isConnected(fd);
}

}  // namespace PeerUser

}  // namespace velmora
