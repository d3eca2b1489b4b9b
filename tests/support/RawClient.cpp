/*
 * Talks to a Unix stream socket from the test's side: opens a bare connection, exchanges one
 * payload through HelperExchange, or watches for a listener or a close. Waiting for the listener
 * reads the kernel's socket table, so the server sees no extra connection from it. A bare
 * connection from connect() can be handed to closedWithoutReply() to see how the peer ends it.
 */
#include "support/RawClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace RawClient {

UniqueFd connect(const std::string& path, double seconds) {
  auto address = LocalSocket::address(path);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Splits the seconds into whole seconds and microseconds: 2.5 becomes 2 and 500000.
  timeval timeout{static_cast<time_t>(seconds),
                  static_cast<suseconds_t>((seconds - static_cast<time_t>(seconds)) * 1e6)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return {};
  }
  return fd;
}

std::optional<Bytes> exchange(const std::string& path, const Bytes& payload, double seconds) {
  // Rounds up to whole seconds with a floor of one: 0.2 gives 1 and 2.1 gives 3.
  const auto wholeSeconds = static_cast<std::int64_t>(std::ceil(std::max(seconds, 1.0)));
  return HelperExchange::exchange(path, payload, wholeSeconds).reply;
}

bool waitUntilListening(const std::string& path, double seconds) {
  constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The table is read at least once, even when `seconds` is 0.
  do {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // Num RefCount Protocol Flags Type St Inode Path
      std::istringstream fields(line);
      std::string number, references, protocol, flags, type, state, inode, name;
      fields >> number >> references >> protocol >> flags >> type >> state >> inode;
      // The rest of the line is taken whole, so a path with spaces survives; a socket without a
      // path leaves the name empty.
      std::getline(fields >> std::ws, name);
      // The path alone is not enough: connections accepted from a listener show the same path, but
      // without this flag. The flags column is hexadecimal.
      if (name == path && (std::stoul(flags, nullptr, 16) & kAcceptsConnections) != 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool closedWithoutReply(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  // poll() reports both data and a close as readable; only a receive of 0 bytes means a close.
  // Data or an error gives false.
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

}  // namespace RawClient

}  // namespace velmora
