#include "VelmoraOutside/helperside/HelperServer.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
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

HelperServer::HelperServer(std::string socketPath, std::string version, bool checksPeers,
                           double frameTimeLimit)
    : socketPath_(std::move(socketPath)),
      version_(std::move(version)),
      checksPeers_(checksPeers),
      frameTimeLimit_(frameTimeLimit) {}

bool HelperServer::start() {
  struct stat info {};
  const std::string folder = Path::folderOf(socketPath_);
  if (folder.empty() || ::stat(folder.c_str(), &info) != 0) return false;

  if (!HelperWire::fitsSocketPath(socketPath_)) return false;
  UniqueFd listener = LocalSocket::listen(socketPath_, 0600, 16);
  if (!listener) return false;
  return serve(std::move(listener));
}

bool HelperServer::start(UniqueFd listener) {
  if (::chmod(socketPath_.c_str(), 0600) != 0) return false;
  return serve(std::move(listener));
}

bool HelperServer::serve(UniqueFd listener) {
  // The pool's threads start here, not on the accept thread, whose name they would take.
  TaskPool::shared();
  try {
    std::thread thread(&HelperServer::acceptLoop, listener.get(), checksPeers_, version_,
                       frameTimeLimit_);
    listener.release();  // the accept thread owns it now
    thread.detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void HelperServer::acceptLoop(int listener, bool checksPeers, std::string version,
                              double frameTimeLimit) {
  ThisThread::setName("Velmora Helper");
  UniqueFd owned(listener);
  const auto timeLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(frameTimeLimit));
  for (;;) {
    LocalSocket::Accepted accepted = LocalSocket::acceptNonBlocking(listener);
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
    asio::co_spawn(
        TaskPool::shared(),
        HelperConnection::serve(std::move(accepted.connection), checksPeers, version, timeLimit),
        asio::detached);
  }
}

}  // namespace velmora
