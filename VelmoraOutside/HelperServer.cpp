#include "VelmoraOutside/HelperServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "VelmoraOutside/HelperConnection.h"
#include "VelmoraOutside/HelperPolicy.h"
#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/TaskPool.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/ThisThread.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace {

// Whether an accept error means the listening socket itself is unusable.
bool listenerIsUnusable(int error) {
  switch (error) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EOPNOTSUPP:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

// Whether an accept error is over as soon as it is reported (the pending connection went away).
bool isMomentary(int error) {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EAGAIN ||
         error == EWOULDBLOCK;
}

}  // namespace

HelperServer::HelperServer(std::string socketPath, std::string version, bool checksPeers,
                           double frameTimeLimit)
    : socketPath_(std::move(socketPath)),
      version_(std::move(version)),
      checksPeers_(checksPeers),
      frameTimeLimit_(frameTimeLimit) {}

bool HelperServer::start() {
  struct stat info {};
  const std::string folder = HelperPolicy::folderOf(socketPath_);
  if (folder.empty() || ::stat(folder.c_str(), &info) != 0) return false;

  auto address = HelperWire::address(socketPath_);
  if (!address) return false;

  ::unlink(socketPath_.c_str());

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return false;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return false;
  }
  if (::chmod(socketPath_.c_str(), 0600) != 0) return false;
  if (::listen(listener.get(), 16) != 0) return false;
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
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (listenerIsUnusable(error)) return;
      if (!isMomentary(error)) {
        // Out of descriptors, buffers or memory: pending connections stay queued until
        // running connections end and give theirs back.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    asio::co_spawn(TaskPool::shared(),
                   HelperConnection::serve(UniqueFd(fd), checksPeers, version, timeLimit),
                   asio::detached);
  }
}
