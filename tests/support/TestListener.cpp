/*
 * Listens on a Unix socket and serves its connections from one background thread, which waits on
 * the listening socket and on the event descriptor stop_ together. Each accepted connection is
 * counted, its client's timeout is recorded, and then the behaviour decides what is read, sent or
 * kept. The records are shared with the test's thread under lock_. With neverAccept no thread runs
 * at all. The destructor signals stop_ and joins the thread before the members it uses go away.
 */
#include "support/TestListener.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstring>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace {

// The receive timeout of the descriptor of this process that is a socket connected to `path`,
// or absent when there is none or several.
std::optional<double> receiveTimeoutOfClientOf(const std::string& path) {
  std::optional<double> found;
  int matches = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    // "." and ".." would parse as descriptor 0, and the descriptor that reads the folder is not of
    // interest.
    if (entry->d_name[0] == '.' || fd == ::dirfd(folder)) continue;
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    // getpeername fails for descriptors that are not connected sockets. An accepted socket does
    // not match either unless its client bound itself to `path`, so it is the client's end that is
    // found.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sun_family != AF_UNIX || path != peer.sun_path) {
      continue;
    }
    timeval timeout{};
    socklen_t size = sizeof timeout;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size) != 0) continue;
    // Seconds and microseconds are joined: 5 s and 250000 µs give 5.25. A socket without a timeout
    // gives 0.
    found = static_cast<double>(timeout.tv_sec) + timeout.tv_usec / 1e6;
    ++matches;
  }
  ::closedir(folder);
  return matches == 1 ? found : std::nullopt;
}

}  // namespace

TestListener::TestListener(std::string path, Behavior behavior, Bytes reply)
    : path_(std::move(path)), behavior_(behavior), reply_(std::move(reply)) {
  auto address = LocalSocket::address(path_);
  if (!address) return;
  ::unlink(path_.c_str());
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!listener_ || !stop_ ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener_.get(), behavior_ == Behavior::neverAccept ? 0 : 64) != 0) {
    return;
  }
  listening_ = true;
  if (behavior_ == Behavior::neverAccept) {
    // A queue of length 0 holds one connection: with this one in it, the next must wait.
    filler_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    listening_ = filler_ && ::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&*address),
                                      sizeof *address) == 0;
    return;
  }
  // The thread starts last, once the descriptors it polls are in place.
  thread_ = std::thread(&TestListener::serve, this);
}

TestListener::~TestListener() {
  if (thread_.joinable()) {
    // An event descriptor takes writes of exactly eight bytes. Nothing reads it back, so it stays
    // readable and ends whichever poll looks next, in serve() or in drip().
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  if (listening_) ::unlink(path_.c_str());
}

std::vector<Bytes> TestListener::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::vector<double> TestListener::clientReceiveTimeouts() const {
  std::lock_guard guard(lock_);
  return timeouts_;
}

void TestListener::serve() {
  for (;;) {
    pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) continue;
    ++connections_;
    // Done before the behaviour is applied, while the connection is still open on this side.
    recordClientTimeout();
    if (behavior_ == Behavior::closeAtOnce) continue;
    if (behavior_ == Behavior::neverRead) {
      std::lock_guard guard(lock_);
      // Moving the descriptor into held_ keeps the connection open; otherwise `accepted` would
      // close it at the end of this pass.
      held_.push_back(std::move(accepted));
      continue;
    }
    // Each receive waits at most 5 s, so a client that sends nothing does not block the thread,
    // and with it the destructor, for good.
    timeval wait{5, 0};
    ::setsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto request = HelperWire::read(accepted.get());
    if (request) {
      std::lock_guard guard(lock_);
      requests_.push_back(std::move(*request));
    }
    if (behavior_ == Behavior::reply) HelperWire::write(reply_, accepted.get());
    if (behavior_ == Behavior::drip && !drip(accepted.get())) return;
    if (behavior_ == Behavior::holdOpen) {
      std::lock_guard guard(lock_);
      held_.push_back(std::move(accepted));
    }
  }
}

bool TestListener::drip(int fd) {
  const auto header = HelperWire::frameHeader(static_cast<std::uint32_t>(reply_.size()));
  Bytes frame(header.begin(), header.end());
  frame.insert(frame.end(), reply_.begin(), reply_.end());
  for (const std::uint8_t byte : frame) {
    pollfd stop{stop_.get(), POLLIN, 0};
    // The poll is both the pause and the stop check: it times out after 500 ms, or returns early
    // on a stop. A frame of 20 bytes thus takes about 10 s.
    if (::poll(&stop, 1, 500) > 0) return false;
    // MSG_NOSIGNAL turns a departed peer into an error instead of a SIGPIPE that would end the
    // test process.
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return true;
  }
  return true;
}

void TestListener::recordClientTimeout() {
  if (auto timeout = receiveTimeoutOfClientOf(path_)) {
    std::lock_guard guard(lock_);
    timeouts_.push_back(*timeout);
  }
}

}  // namespace velmora
