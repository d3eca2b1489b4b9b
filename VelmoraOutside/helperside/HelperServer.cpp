#include "VelmoraOutside/helperside/HelperServer.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "VelmoraOutside/helperside/HelperConnection.h"
#include "VelmoraOutside/helperwork/TaskPool.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/ThisThread.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace {

// How long the accept thread waits at most before it looks again whether the server may end,
// so that one asked to give way ends soon after its last connection.
constexpr std::chrono::seconds kLongestLook{1};

// Serves one connection, counted as open while it lasts when there is a lifetime.
asio::awaitable<void> serveCounted(std::optional<HelperLifetime::OpenConnection> open, UniqueFd fd,
                                   bool checksPeers, std::string version,
                                   std::chrono::steady_clock::duration timeLimit,
                                   std::shared_ptr<HelperLifetime> lifetime) {
  co_await HelperConnection::serve(std::move(fd), checksPeers, std::move(version), timeLimit,
                                   std::move(lifetime));
  open.reset();  // counted until the connection is closed
}

}  // namespace

HelperServer::HelperServer(std::string socketPath, std::string version, bool checksPeers,
                           double frameTimeLimit, std::optional<Ending> ending)
    : socketPath_(std::move(socketPath)),
      version_(std::move(version)),
      checksPeers_(checksPeers),
      frameTimeLimit_(frameTimeLimit),
      ending_(std::move(ending)) {}

bool HelperServer::start() {
  struct stat info {};
  const std::string folder = Path::folderOf(socketPath_);
  if (folder.empty() || ::stat(folder.c_str(), &info) != 0) return false;

  if (!HelperWire::fitsSocketPath(socketPath_)) return false;
  UniqueFd listener = LocalSocket::listen(socketPath_, 0600, 16);
  if (!listener) return false;
  return serve(std::move(listener), /*handed=*/false);
}

bool HelperServer::start(UniqueFd listener) {
  if (::chmod(socketPath_.c_str(), 0600) != 0) return false;
  return serve(std::move(listener), /*handed=*/true);
}

bool HelperServer::serve(UniqueFd listener, bool handed) {
  // The pool's threads start here, not on the accept thread, whose name they would take.
  TaskPool::shared();
  Serving serving{listener.get(),
                  handed,
                  checksPeers_,
                  version_,
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(frameTimeLimit_)),
                  nullptr,
                  nullptr};
  if (ending_) {
    serving.lifetime = std::make_shared<HelperLifetime>(ending_->quietSpell);
    serving.ended = ending_->ended;
  }
  try {
    std::thread thread(&HelperServer::acceptLoop, std::move(serving));
    listener.release();  // the accept thread owns it now
    thread.detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void HelperServer::spawn(const Serving& serving, UniqueFd connection) {
  std::optional<HelperLifetime::OpenConnection> open;
  if (serving.lifetime) open.emplace(HelperLifetime::connectionOpened(serving.lifetime));
  asio::co_spawn(TaskPool::shared(),
                 serveCounted(std::move(open), std::move(connection), serving.checksPeers,
                              serving.version, serving.frameTimeLimit, serving.lifetime),
                 asio::detached);
}

void HelperServer::acceptLoop(Serving serving) {
  ThisThread::setName("Velmora Helper");
  UniqueFd owned(serving.listener);
  for (;;) {
    if (serving.lifetime) {
      // Only this thread opens connections: once none is open and none waits, nothing can
      // start a run or open one but the next accept, which the decision below forgoes.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          serving.lifetime->untilNextLook(kLongestLook));
      if (!LocalSocket::waitForConnection(serving.listener, static_cast<int>(wait.count()) + 1)) {
        if (serving.lifetime->mayEnd() && closeDoor(serving)) {
          owned.reset();
          if (serving.ended) serving.ended();
          return;
        }
        continue;
      }
    }
    LocalSocket::Accepted accepted = LocalSocket::acceptNonBlocking(serving.listener);
    if (!accepted.connection) {
      using Failure = LocalSocket::Accepted::Failure;
      if (accepted.failure == Failure::listenerUnusable) return;
      if (accepted.failure == Failure::shortage) {
        // Out of descriptors, buffers or memory: pending connections stay queued until
        // running connections end and give theirs back.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    spawn(serving, std::move(accepted.connection));
  }
}

bool HelperServer::closeDoor(const Serving& serving) {
  if (serving.handed) return true;
  if (!LocalSocket::refuseNewConnections(serving.listener)) return false;
  // Whatever reached the queue before the door closed is served; then accepting reports the
  // listener unusable, without waiting.
  for (;;) {
    LocalSocket::Accepted accepted = LocalSocket::acceptNonBlocking(serving.listener);
    if (accepted.connection) {
      spawn(serving, std::move(accepted.connection));
      continue;
    }
    using Failure = LocalSocket::Accepted::Failure;
    if (accepted.failure == Failure::listenerUnusable) break;
    if (accepted.failure == Failure::shortage) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  serving.lifetime->waitUntilNoConnection();
  return true;
}

}  // namespace velmora
