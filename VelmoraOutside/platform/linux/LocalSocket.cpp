#include "VelmoraOutside/platform/LocalSocket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "VelmoraOutside/platform/Eintr.h"

namespace LocalSocket {

UniqueFd connect(const sockaddr_un& address, std::int64_t receiveTimeoutSeconds) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  timeval receiveTimeout{};
  receiveTimeout.tv_sec = static_cast<time_t>(receiveTimeoutSeconds);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout) !=
      0) {
    return {};
  }
  // A Unix-domain connect that a signal interrupts has not connected, so it is simply repeated.
  if (retryOnEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0) {
    return {};
  }
  return fd;
}

}  // namespace LocalSocket
