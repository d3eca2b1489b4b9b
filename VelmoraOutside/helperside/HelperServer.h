// HelperServer: the helper's listening socket and its accept thread. Each accepted connection
// is served by its own detached task on the shared pool (HelperConnection), so connections
// are served concurrently and a slow or idle one never delays another.
//
//   HelperServer server(path, version, /*checksPeers=*/true);
//   if (!server.start()) return 1;  // nothing left running, no descriptor open
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VelmoraOutside/helperside/HelperLifetime.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class HelperServer {
 public:
  // How long, in seconds, a peer has to deliver its whole request frame from when its
  // connection is accepted, and to take its whole reply once it is ready. A peer that is idle,
  // slow or stalled past that is closed, so that it cannot hold a descriptor or memory for good.
  static constexpr double defaultFrameTimeLimit = 30;

  // When a server that may end ends, and what it does then.
  struct Ending {
    // How long the server stays without a connection and without a run in progress before it
    // ends (HelperLifetime); above zero.
    std::chrono::steady_clock::duration quietSpell;
    // Called on the accept thread once the server has ended: the listening descriptor is
    // closed and no connection is being served.
    std::function<void()> ended;
  };

  // Stores the values; touches no file or socket. `frameTimeLimit` (seconds, above zero) is
  // there for tests; the helper uses the default. Without `ending` the server serves until the
  // process ends.
  HelperServer(std::string socketPath, std::string version, bool checksPeers,
               double frameTimeLimit = defaultFrameTimeLimit,
               std::optional<Ending> ending = std::nullopt);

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
  //
  // Ending, a server on a handed socket leaves it as it is: connections that come meanwhile
  // wait in its queue for the next program the service manager starts. A server on a socket of
  // its own makes it refuse connections first (clients then start the helper anew) and serves
  // those already queued before it ends; no connection that reached the queue is dropped.
  bool start(UniqueFd listener);

 private:
  // What the accept thread holds.
  struct Serving {
    int listener;
    bool handed;  // the listener was handed over, not made here
    bool checksPeers;
    std::string version;
    std::chrono::steady_clock::duration frameTimeLimit;
    std::shared_ptr<HelperLifetime> lifetime;  // null: never ends
    std::function<void()> ended;
  };

  // Starts the accept thread on `listener`; false when it cannot be started (`listener` is
  // then closed).
  bool serve(UniqueFd listener, bool handed);

  // The accept thread's body; owns the listener and closes it when the listening socket is
  // unusable or the server ends. Transient failures (descriptor or memory shortage, an aborted
  // connection) are waited out, never spun on.
  static void acceptLoop(Serving serving);
  // Serves `connection`, counted as open in the lifetime while it is served.
  static void spawn(const Serving& serving, UniqueFd connection);
  // Makes sure no connection can reach the server any more, serving those that have already
  // (see start(UniqueFd)); false when the listener cannot be closed to new connections.
  static bool closeDoor(const Serving& serving);

  const std::string socketPath_;
  const std::string version_;
  const bool checksPeers_;
  const double frameTimeLimit_;
  const std::optional<Ending> ending_;
};

}  // namespace velmora
