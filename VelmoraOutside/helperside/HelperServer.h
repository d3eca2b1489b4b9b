// HelperServer: the helper's listening socket and its accept thread. Each accepted connection
// is served by its own detached task on the shared pool (HelperConnection), so connections
// are served concurrently and a slow or idle one never delays another.
//
//   HelperServer server(path, version, /*checksPeers=*/true);
//   if (!server.start()) return 1;  // nothing left running, no descriptor open
#pragma once

#include <string>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class HelperServer {
 public:
  // How long, in seconds, a peer has to deliver its whole request frame from when its
  // connection is accepted, and to take its whole reply once it is ready. A peer that is idle,
  // slow or stalled past that is closed, so that it cannot hold a descriptor or memory for good.
  static constexpr double defaultFrameTimeLimit = 30;

  // Stores the values; touches no file or socket. `frameTimeLimit` (seconds, above zero) is
  // there for tests; the helper uses the default.
  HelperServer(std::string socketPath, std::string version, bool checksPeers,
               double frameTimeLimit = defaultFrameTimeLimit);

  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // Creates the socket file at the socket path (its folder must exist; a file already there is
  // replaced), sets its mode to 0600, listens with a backlog of 16 and starts the accept
  // thread "Velmora Helper". True when listening; false otherwise, with no thread started and
  // no descriptor left open. Call at most once.
  bool start();

  // Serves on `listener` instead of a socket of its own: a listening Unix stream socket already
  // bound at the socket path, such as one a service manager handed over. Sets the socket file's
  // mode to 0600 and starts the accept thread. True when serving; false otherwise, with
  // `listener` closed and no thread started. Call at most once, and not with start().
  bool start(UniqueFd listener);

 private:
  // Starts the accept thread on `listener`; false when it cannot be started (`listener` is
  // then closed).
  bool serve(UniqueFd listener);

  // The accept thread's body; owns `listener` and closes it only when the listening socket is
  // unusable. Transient failures (descriptor or memory shortage, an aborted connection) are
  // waited out, never spun on.
  static void acceptLoop(int listener, bool checksPeers, std::string version,
                         double frameTimeLimit);

  const std::string socketPath_;
  const std::string version_;
  const bool checksPeers_;
  const double frameTimeLimit_;
};

}  // namespace velmora
