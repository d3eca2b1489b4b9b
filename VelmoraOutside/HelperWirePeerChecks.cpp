// The two peer checks of HelperWire.
//
// A peer is trusted when the process that connected, at the time of the check, runs a program
// file whose appended signature matches its bytes, whose signer's chain leads to the anchors
// built into this program, and which satisfies the team's signing requirement; and when
// nothing foreign was forced into that process: no tracer is attached, it was not started with
// the dynamic loader told to load other code, and no code but its program's and the system's
// is mapped into it (PeerJudgement).
#include <unistd.h>

#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/PeerJudgement.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/PeerCredentials.h"

namespace HelperWire {

bool peerIsSameUser(int fd) {
  auto peer = PeerCredentials::userId(fd);
  // The kernel reports credentials also for a listening socket: its own.
  return peer && *peer == ::getuid() && LocalSocket::isConnected(fd);
}

bool peerIsTrusted(int fd) {
  auto judgement = PeerJudgement::examine(fd);
  return judgement && judgement->verifiedOutcome();
}

}  // namespace HelperWire
