// The helper program: serves the application's requests on the socket in the application's
// container and, for the application installed as a Flatpak, on the socket in its folder of the
// user's runtime folder ($XDG_RUNTIME_DIR/app/<app id>): in whichever of the two folders exist,
// and in the other as soon as it appears. Reads no arguments, prints nothing; exits with
// status 1 when it cannot serve, and with status 0 when other helpers already serve what it
// could, or once it has been idle (no connection, no run in progress, on either socket) for its
// quiet spell: two minutes, or the number of seconds (above 0, at most a day; a fraction
// allowed) that the environment variable VELMORA_HELPER_QUIET_SECONDS holds. The session bus or
// the service manager starts it again for the next request. With a runtime folder, it keeps the
// verifications of the programs it served in $XDG_RUNTIME_DIR/<helper id>/ (a folder only the
// user may enter, made when missing), so that its next start answers them without verifying
// their files again.
//
// Started on demand by a service manager that listens on the sockets in its place (socket
// activation), it serves on the sockets handed over instead of making its own; a handed socket
// other than one listening at a socket path makes it exit with status 1.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/HelperLifetime.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/helperside/KeptVerifications.h"
#include "VelmoraOutside/helperside/PeerCheck.h"
#include "VelmoraOutside/helperside/TeamSignature.h"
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

constexpr std::chrono::seconds kQuietSpell{120};

// The quiet spell after which an idle helper ends.
std::chrono::steady_clock::duration quietSpell() {
  const char* text = std::getenv("VELMORA_HELPER_QUIET_SECONDS");
  if (text == nullptr) return kQuietSpell;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // Up to a day; anything else, or a text that is not wholly a number, is not a setting.
  if (end == text || *end != '\0' || !(seconds > 0 && seconds <= 86400)) return kQuietSpell;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// One place the helper serves: a socket, the lock beside it that makes this helper its only
// server, and the server on it. Each lives for the rest of the process once it serves.
struct Place {
  std::optional<InstanceLock> lock;
  std::optional<HelperServer> server;
};

// Set once by main and kept for the life of the process. The places are touched under
// `placesLock`: the Flatpak's may begin to be served on a thread of its own while the helper
// ends.
std::string version;
std::shared_ptr<HelperLifetime> lifetime;
std::recursive_mutex placesLock;
Place container;
Place flatpak;

// Ends the process once every server has ended. The locks go before the bus name (which goes
// with the process): whoever sees the name gone and starts a helper for the next request finds
// the locks free. A helper that became quiet before it took its bus name takes it first: a
// start the bus is waiting on then sees the name owned and gone, and the next request starts
// another helper.
void end() {
  ApplicationLoop::waitUntilRunning();
  std::lock_guard guard(placesLock);
  container.lock.reset();
  flatpak.lock.reset();
  std::_Exit(0);
}

enum class Served { serving, heldElsewhere, failed };

// Serves the socket at `socketPath` (on `listener` when a service manager handed one, else on a
// socket of its own), once the lock beside it is taken, so that one helper serves a socket.
Served serve(Place& place, const std::string& socketPath, UniqueFd listener) {
  std::lock_guard guard(placesLock);
  InstanceLock::Outcome outcome{};
  place.lock =
      InstanceLock::acquire(Path::folderOf(socketPath) + "/.velmora-helper.lock", &outcome);
  if (outcome == InstanceLock::Outcome::heldElsewhere) return Served::heldElsewhere;
  if (outcome != InstanceLock::Outcome::acquired) return Served::failed;
  place.server.emplace(socketPath, version, /*checksPeers=*/true,
                       HelperServer::defaultFrameTimeLimit, HelperServer::Ending{lifetime, end});
  if (listener ? place.server->start(std::move(listener)) : place.server->start()) {
    return Served::serving;
  }
  place.server.reset();
  place.lock.reset();
  return Served::failed;
}

// A place whose folder does not exist yet, served by a thread of its own as soon as it is made:
// the Flatpak application's folder, which flatpak makes at the application's first start after
// login, or the container's, made at the application's first start, perhaps long after this
// helper began.
void serveWhenItsFolderAppears(Place& place, std::string socketPath) {
  try {
    std::thread([&place, path = std::move(socketPath)] {
      ThisThread::setName("Velmora Watch");
      if (FolderWatch::waitUntilExists(Path::folderOf(path))) serve(place, path, UniqueFd());
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the folder is served from the helper's next start on.
  }
}

}  // namespace

int run() {
  // A tool that closes its input early must never end the helper; tools start with the default
  // disposition again.
  std::signal(SIGPIPE, SIG_IGN);
  // Large frames, documents and file contents go back to the system once they are answered.
  ProcessMemory::releaseLargeBlocksWhenFreed(1024 * 1024);
  const std::optional<std::string> runtimeFolder = Sandbox::runtimeFolder();
  // The programs this helper program verified in its earlier starts are answered without
  // verifying them again (nor making the cryptographic library ready), from a folder of the
  // runtime folder that no sandbox shows. Only a helper that knows none makes ready, alongside
  // the rest of its start, what the first verification needs: a helper started by a
  // connection checks that peer first; one that knows it would only be slowed by the work.
  const bool knowsPrograms = runtimeFolder && TeamSignature::keepVerificationsIn(
                                                  KeptVerifications::folderIn(*runtimeFolder));
  if (!knowsPrograms) PeerCheck::prepare();

  // Two places, each served when its folder exists: the application's container data folder
  // (in the real home) and, for the application as a Flatpak, its folder in the user's runtime
  // folder. The helper never makes either folder.
  const std::string containerPath = HelperWire::socketPath(HelperPolicy::realHome(), false);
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
  lifetime = std::make_shared<HelperLifetime>(quietSpell());

  // A place whose folder is missing fails at its lock, before its socket is touched.
  const Served containerServed = serve(container, containerPath, std::move(listeners[0]));
  Served flatpakServed = Served::failed;
  if (flatpakPath) {
    flatpakServed = serve(flatpak, *flatpakPath, std::move(listeners[1]));
    if (flatpakServed == Served::failed && containerServed == Served::serving) {
      serveWhenItsFolderAppears(flatpak, *flatpakPath);
    }
    if (containerServed == Served::failed && flatpakServed == Served::serving) {
      serveWhenItsFolderAppears(container, containerPath);
    }
  }
  if (containerServed != Served::serving && flatpakServed != Served::serving) {
    // Another helper serves what there is to serve, or there is nothing this one can serve.
    const bool heldElsewhere =
        containerServed == Served::heldElsewhere || flatpakServed == Served::heldElsewhere;
    return heldElsewhere ? 0 : 1;
  }

  // Last: the bus name is taken only with the locks held and the sockets listening, so whoever
  // sees the name owned (a start through the session bus, which returns then) finds it serving.
  ApplicationLoop::run(VelmoraBuild::helperBundleID);
}

}  // namespace velmora

int main() {
  return velmora::run();
}
