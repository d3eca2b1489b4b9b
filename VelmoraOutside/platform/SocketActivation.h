// SocketActivation: the listening socket that a service manager hands to a program it starts on
// demand (the service manager listens in the program's place and starts it on the first
// connection, which then waits in the socket's queue). The convention is systemd's: the
// environment variable LISTEN_PID names the process the sockets are for, LISTEN_FDS counts
// them, and they are the descriptors from 3 on.
//
//   SocketActivation::Outcome handed{};
//   UniqueFd listener = SocketActivation::takeListener(socketPath, &handed);
//   if (handed == SocketActivation::Outcome::unusable) return 1;
//   // taken: serve on `listener`; none: bind a socket of our own
#pragma once

#include <string>
#include <vector>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace SocketActivation {

enum class Outcome {
  none,      // nothing was handed to this process
  taken,     // the one handed socket is given back
  unusable,  // something was handed that is not exactly one socket listening at the path
};

// Takes what a service manager handed to this process. Something was handed when LISTEN_PID
// holds this process's id and LISTEN_FDS a count above zero. Gives the handed socket, made
// close-on-exec and blocking, when exactly one was handed and it is a listening Unix-domain
// stream socket bound to `socketPath` (exactly that text); `*outcome` is then `taken`. Gives an
// empty descriptor otherwise, with `*outcome` saying whether nothing was handed or what was
// handed is unusable (then every handed descriptor is closed). In every case LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES are removed from the environment, so that no child sees them.
// REQUIRES: no other thread reads or changes the environment meanwhile; called once.
UniqueFd takeListener(const std::string& socketPath, Outcome* outcome);

// The same for a program that serves several places: the handed sockets, each a listening Unix
// stream socket bound to one of `socketPaths`, at most one for each and no more than there are
// paths, given back at the index of their path (an empty descriptor where none was handed);
// `*outcome` is then `taken`. When anything handed breaks those rules, every handed descriptor
// is closed, all entries are empty and `*outcome` is `unusable`; when nothing was handed, all
// are empty and it is `none`. The variables are removed as above.
// REQUIRES: as takeListener.
std::vector<UniqueFd> takeListeners(const std::vector<std::string>& socketPaths, Outcome* outcome);

}  // namespace SocketActivation

}  // namespace velmora
