// The two peer checks of HelperWire.
#include <unistd.h>

#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/platform/PeerCredentials.h"

namespace HelperWire {

bool peerIsSameUser(int fd) {
  auto peer = PeerCredentials::userId(fd);
  return peer && *peer == ::getuid();
}

// Every peer passes until code signatures are verified on this platform.
bool peerIsTrusted(int) { return true; }

}  // namespace HelperWire
