#include "support/RawClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "VelmoraOutside/HelperWire.h"

namespace RawClient {

UniqueFd connect(const std::string& path, double seconds) {
  auto address = HelperWire::address(path);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{static_cast<time_t>(seconds),
                  static_cast<suseconds_t>((seconds - static_cast<time_t>(seconds)) * 1e6)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return {};
  }
  return fd;
}

std::optional<Bytes> exchange(const std::string& path, const Bytes& payload, double seconds) {
  UniqueFd fd = connect(path, seconds);
  if (!fd || !HelperWire::write(payload, fd.get())) return std::nullopt;
  return HelperWire::read(fd.get());
}

bool closedWithoutReply(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

}  // namespace RawClient
