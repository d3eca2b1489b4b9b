// The helper program: serves the application's requests until it is killed, on the socket in
// the application's container and, for the application installed as a Flatpak, on the socket
// in its folder of the user's runtime folder ($XDG_RUNTIME_DIR/app/<app id>): in whichever of
// the two folders exist, and in the Flatpak's as soon as it appears. Reads no arguments,
// prints nothing; exits with status 1 when it cannot serve, and with status 0 when other
// helpers already serve what it could.
//
// Started on demand by a service manager that listens on the socket in its place (socket
// activation), it serves on the socket handed over instead of making its own; a handed socket
// other than one listening at the socket path makes it exit with status 1.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/ApplicationLoop.h"
#include "VelmoraOutside/platform/Bundle.h"
#include "VelmoraOutside/platform/FolderWatch.h"
#include "VelmoraOutside/platform/InstanceLock.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/ProcessMemory.h"
#include "VelmoraOutside/platform/Sandbox.h"
#include "VelmoraOutside/platform/SocketActivation.h"
#include "VelmoraOutside/platform/ThisThread.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace {

// Set once by main and kept for the life of the process.
std::string version;

// One place the helper serves: a socket, the lock beside it that makes this helper its only
// server, and the server on it. Each lives for the rest of the process once it serves.
struct Place {
  std::optional<InstanceLock> lock;
  std::optional<HelperServer> server;
};

enum class Served { serving, heldElsewhere, failed };

// Serves the socket at `socketPath` (on `listener` when a service manager handed one, else on a
// socket of its own), once the lock beside it is taken, so that one helper serves a socket.
Served serve(Place& place, const std::string& socketPath, UniqueFd listener) {
  InstanceLock::Outcome outcome{};
  place.lock =
      InstanceLock::acquire(Path::folderOf(socketPath) + "/.velmora-helper.lock", &outcome);
  if (outcome == InstanceLock::Outcome::heldElsewhere) return Served::heldElsewhere;
  if (outcome != InstanceLock::Outcome::acquired) return Served::failed;
  place.server.emplace(socketPath, version, /*checksPeers=*/true);
  if (listener ? place.server->start(std::move(listener)) : place.server->start()) {
    return Served::serving;
  }
  place.server.reset();
  place.lock.reset();
  return Served::failed;
}

// The Flatpak application's place, served by a thread of its own as soon as flatpak makes the
// application's folder (at its first start after login, perhaps long after this helper began).
void serveFlatpakWhenItsFolderAppears(std::string socketPath) {
  static Place place;
  try {
    std::thread([path = std::move(socketPath)] {
      ThisThread::setName("Velmora Watch");
      if (FolderWatch::waitUntilExists(Path::folderOf(path))) serve(place, path, UniqueFd());
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the application's folder is served from the helper's next start on.
  }
}

}  // namespace

int run() {
  // A tool that closes its input early must never end the helper; tools start with the default
  // disposition again.
  std::signal(SIGPIPE, SIG_IGN);
  // Large frames, documents and file contents go back to the system once they are answered.
  ProcessMemory::releaseLargeBlocksWhenFreed(1024 * 1024);

  // Two places, each served when its folder exists: the application's container data folder
  // (in the real home) and, for the application as a Flatpak, its folder in the user's runtime
  // folder. The helper never makes either folder.
  const std::string containerPath = HelperWire::socketPath(HelperPolicy::realHome(), false);
  const std::optional<std::string> runtimeFolder = Sandbox::runtimeFolder();
  const std::optional<std::string> flatpakPath =
      runtimeFolder ? std::optional(HelperWire::flatpakSocketPath(*runtimeFolder)) : std::nullopt;
  // Before anything can start a child, which must not see the service manager's variables.
  // A service manager may listen in both places in the helper's stead.
  std::vector<std::string> places = {containerPath};
  if (flatpakPath) places.push_back(*flatpakPath);
  SocketActivation::Outcome handed{};
  std::vector<UniqueFd> listeners = SocketActivation::takeListeners(places, &handed);
  if (handed == SocketActivation::Outcome::unusable) return 1;

  version = Bundle::mainInfoString("CFBundleShortVersionString").value_or("0");

  static Place container;
  // A place whose folder is missing fails at its lock, before its socket is touched.
  const Served containerServed = serve(container, containerPath, std::move(listeners[0]));
  Served flatpakServed = Served::failed;
  if (flatpakPath) {
    static Place flatpak;
    flatpakServed = serve(flatpak, *flatpakPath, std::move(listeners[1]));
    if (flatpakServed == Served::failed && containerServed == Served::serving) {
      serveFlatpakWhenItsFolderAppears(*flatpakPath);
    }
  }
  if (containerServed != Served::serving && flatpakServed != Served::serving) {
    // Another helper serves what there is to serve, or there is nothing this one can serve.
    const bool heldElsewhere =
        containerServed == Served::heldElsewhere || flatpakServed == Served::heldElsewhere;
    return heldElsewhere ? 0 : 1;
  }

  // Last: the bus name is taken only with the lock held and the socket listening, so whoever
  // sees the name owned (a start through the session bus, which returns then) finds it serving.
  ApplicationLoop::run(VelmoraBuild::helperBundleID);
}

}  // namespace velmora

int main() {
  return velmora::run();
}
