#include "VelmoraOutside/platform/LocalSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

namespace LocalSocket {
namespace {

const sockaddr* asGeneric(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

bool wouldWait(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

LocalSocket::Transfer transferFrom(ssize_t count) {
  if (count > 0) return {Transfer::Outcome::moved, static_cast<std::size_t>(count)};
  if (count < 0 && wouldWait(errno)) return {Transfer::Outcome::wouldWait, 0};
  return {Transfer::Outcome::ended, 0};
}

using Clock = std::chrono::steady_clock;

// The time from now to `deadline`, none when it has passed.
Clock::duration timeLeft(Deadline deadline) {
  return std::max(deadline - Clock::now(), Clock::duration::zero());
}

// `left` as a socket time limit of at least one microsecond (zero would mean none at all).
timeval timeLimitOf(Clock::duration left, bool wholeSecondsUp) {
  using namespace std::chrono;
  timeval limit{};
  if (wholeSecondsUp) {
    limit.tv_sec = static_cast<time_t>(ceil<seconds>(left).count());
  } else {
    const auto micro = std::max<microseconds::rep>(duration_cast<microseconds>(left).count(), 1);
    limit.tv_sec = static_cast<time_t>(micro / 1'000'000);
    limit.tv_usec = static_cast<suseconds_t>(micro % 1'000'000);
  }
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  return limit;
}

bool setTimeLimit(int fd, int option, const timeval& limit) {
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

Accepted::Failure failureOf(int error) {
  switch (error) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EOPNOTSUPP:
    case EFAULT:
      return Accepted::Failure::listenerUnusable;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return Accepted::Failure::passing;
    default:
      return Accepted::Failure::shortage;
  }
}

}  // namespace

std::optional<sockaddr_un> address(std::string_view path) {
  sockaddr_un result;
  if (path.size() >= sizeof result.sun_path || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memset(&result, 0, sizeof result);
  result.sun_family = AF_UNIX;
  std::memcpy(result.sun_path, path.data(), path.size());
  return result;
}

UniqueFd listen(std::string_view path, mode_t mode, int backlog) {
  const auto at = address(path);
  if (!at) return {};
  const std::string file(path);
  ::unlink(file.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return {};
  if (::bind(listener.get(), asGeneric(*at), sizeof *at) != 0) return {};
  if (::chmod(file.c_str(), mode) != 0) return {};
  if (::listen(listener.get(), backlog) != 0) return {};
  return listener;
}

Accepted acceptNonBlocking(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return {UniqueFd(), failureOf(errno)};
  return {UniqueFd(fd), Accepted::Failure::none};
}

bool waitForConnection(int listener, int milliseconds) {
  pollfd waiting{listener, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, milliseconds);
  if (ready < 0) return errno != EINTR;  // any other failure is the next accept's to report
  return ready > 0;
}

bool refuseNewConnections(int listener) {
  // A Unix-domain listener whose receiving side is shut down refuses connections, under the
  // same lock that queues them, and keeps those it has queued.
  return ::shutdown(listener, SHUT_RD) == 0;
}

UniqueFd connect(std::string_view path, Deadline deadline) {
  const auto at = address(path);
  if (!at) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // A Unix-domain connect does not finish later in the background: it is queued at once, or,
  // when the listener's queue is full, a non-blocking one fails at once (EAGAIN) and a blocking
  // one waits for room for as long as the socket's send time limit. That limit is what keeps
  // the wait to the deadline. A connect a signal interrupts has not connected; it is repeated
  // with the time then left.
  // The receive limit is set first: the peer may look at the socket as soon as it is queued.
  if (!setTimeLimit(fd.get(), SO_RCVTIMEO,
                    timeLimitOf(timeLeft(deadline), /*wholeSecondsUp=*/true))) {
    return {};
  }
  for (;;) {
    const auto left = timeLeft(deadline);
    if (left == Clock::duration::zero()) return {};
    if (!setTimeLimit(fd.get(), SO_SNDTIMEO, timeLimitOf(left, /*wholeSecondsUp=*/false)))
      return {};
    if (::connect(fd.get(), asGeneric(*at), sizeof *at) == 0) break;
    if (errno != EINTR) return {};
  }
  return fd;
}

Connected connectWithoutWaiting(std::string_view path, Deadline deadline) {
  Connected connected;
  const auto at = address(path);
  if (!at) return connected;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Set first, as connect() does: the peer may look at the socket as soon as it is queued.
  if (!fd || !setTimeLimit(fd.get(), SO_RCVTIMEO,
                           timeLimitOf(timeLeft(deadline), /*wholeSecondsUp=*/true))) {
    return connected;
  }
  // An interrupted connect has not connected; the next one starts afresh.
  if (retryOnEintr([&] { return ::connect(fd.get(), asGeneric(*at), sizeof *at); }) == 0) {
    connected.outcome = Connected::Outcome::connected;
    connected.connection = std::move(fd);
  } else if (wouldWait(errno)) {
    connected.outcome = Connected::Outcome::wouldWait;
  }
  return connected;
}

bool waitUntilReady(int fd, Readiness ready, Deadline deadline) {
  pollfd wait{fd, static_cast<short>(ready == Readiness::readable ? POLLIN : POLLOUT), 0};
  for (;;) {
    using namespace std::chrono;
    const auto left = timeLeft(deadline);
    // Rounded up, so that a wait never ends just before the deadline and is then taken as
    // over; at most INT_MAX milliseconds at once.
    const auto millis = std::min<milliseconds::rep>(ceil<milliseconds>(left).count(), INT_MAX);
    const int n = ::poll(&wait, 1, static_cast<int>(millis));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

bool isConnected(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

bool peerHasGone(int fd) {
  std::uint8_t byte;
  const ssize_t n = retryOnEintr([&] { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
  return n == 0 || (n < 0 && !wouldWait(errno));
}

std::size_t sendSome(int fd, const std::uint8_t* bytes, std::size_t size) {
  // MSG_NOSIGNAL, so that a vanished peer gives EPIPE instead of SIGPIPE (this platform has no
  // per-socket option for it).
  ssize_t sent = retryOnEintr([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL); });
  if (sent < 0 && errno == ENOTSOCK) sent = retryOnEintr([&] { return ::write(fd, bytes, size); });
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

Transfer receiveWithoutWaiting(int fd, std::uint8_t* into, std::size_t size) {
  return transferFrom(retryOnEintr([&] { return ::recv(fd, into, size, MSG_DONTWAIT); }));
}

Transfer sendWithoutWaiting(int fd, std::span<const std::uint8_t> first,
                            std::span<const std::uint8_t> second) {
  iovec parts[2];
  int count = 0;
  for (const auto part : {first, second}) {
    if (!part.empty()) parts[count++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  return transferFrom(
      retryOnEintr([&] { return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL); }));
}

std::size_t sendPassing(int fd, const std::uint8_t* bytes, std::size_t size,
                        std::span<const int> descriptors) {
  if (descriptors.size() > maxPassed) return 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPassed)] = {};
  iovec part{const_cast<std::uint8_t*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!descriptors.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  const ssize_t sent = retryOnEintr([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

Transfer receiveWithoutWaiting(int fd, std::uint8_t* into, std::size_t size, Passed& passed) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxPassed)];
  iovec part{into, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t count =
      retryOnEintr([&] { return ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  if (count >= 0) {
    if ((message.msg_flags & MSG_CTRUNC) != 0) passed.cutShort = true;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < n; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        passed.descriptors.emplace_back(received);
      }
    }
  }
  return transferFrom(count);
}

}  // namespace LocalSocket

}  // namespace velmora
