// The helper program: serves the application's requests on the socket in its container. Reads
// no arguments, prints nothing; exits with status 1 when it cannot serve, and with status 0 when
// another helper already serves the same container or once it has been idle (no connection, no
// run in progress) for its quiet spell: two minutes, or the number of seconds (above 0, at most a
// day; a fraction allowed) that the environment variable VELMORA_HELPER_QUIET_SECONDS holds.
// The session bus or the service manager starts it again for the next request.
//
// Started on demand by a service manager that listens on the socket in its place (socket
// activation), it serves on the socket handed over instead of making its own; a handed socket
// other than one listening at the socket path makes it exit with status 1.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/ApplicationLoop.h"
#include "VelmoraOutside/platform/Bundle.h"
#include "VelmoraOutside/platform/InstanceLock.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/ProcessMemory.h"
#include "VelmoraOutside/platform/SocketActivation.h"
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

// Set once by main and kept for the life of the process.
std::string version;
std::optional<HelperServer> server;
std::optional<InstanceLock> instanceLock;

}  // namespace

int run() {
  // A tool that closes its input early must never end the helper; tools start with the default
  // disposition again.
  std::signal(SIGPIPE, SIG_IGN);
  // Large frames, documents and file contents go back to the system once they are answered.
  ProcessMemory::releaseLargeBlocksWhenFreed(1024 * 1024);

  const std::string socketPath = HelperWire::socketPath(HelperPolicy::realHome(), false);
  // Before anything can start a child, which must not see the service manager's variables.
  SocketActivation::Outcome handed{};
  UniqueFd listener = SocketActivation::takeListener(socketPath, &handed);
  if (handed == SocketActivation::Outcome::unusable) return 1;

  version = Bundle::mainInfoString("CFBundleShortVersionString").value_or("0");

  // One helper per container: the lock beside the socket is taken before the socket is touched.
  InstanceLock::Outcome outcome{};
  instanceLock =
      InstanceLock::acquire(Path::folderOf(socketPath) + "/.velmora-helper.lock", &outcome);
  if (outcome == InstanceLock::Outcome::heldElsewhere) return 0;
  if (outcome != InstanceLock::Outcome::acquired) return 1;

  // Ends with the listener closed and nothing being served. The lock goes before the bus name
  // (which goes with the process): whoever sees the name gone and starts a helper for the next
  // request finds the lock free.
  // A helper that became quiet before it took its bus name takes it first: a start the bus is
  // waiting on then sees the name owned and gone, and the next request starts another helper.
  HelperServer::Ending ending{quietSpell(), [] {
                                ApplicationLoop::waitUntilRunning();
                                instanceLock.reset();
                                std::_Exit(0);
                              }};
  server.emplace(socketPath, version, /*checksPeers=*/true, HelperServer::defaultFrameTimeLimit,
                 std::move(ending));
  if (!(listener ? server->start(std::move(listener)) : server->start())) return 1;

  // Last: the bus name is taken only with the lock held and the socket listening, so whoever
  // sees the name owned (a start through the session bus, which returns then) finds it serving.
  ApplicationLoop::run(VelmoraBuild::helperBundleID);
}

}  // namespace velmora

int main() {
  return velmora::run();
}
