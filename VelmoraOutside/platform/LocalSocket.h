// LocalSocket: Unix-domain stream sockets named by a path, as the helper's server and the
// application's client use them.
//
//   UniqueFd listener = LocalSocket::listen(path, 0600, 16);
//   LocalSocket::Accepted next = LocalSocket::acceptNonBlocking(listener.get());
//
//   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
//   UniqueFd fd = LocalSocket::connect(path, deadline);
//   if (!fd) return std::nullopt;  // nobody listens there, or nobody took the connection in time
//
// Descriptors may travel with the bytes (sendPassing, and receiving into Passed). Every socket
// and every received descriptor made here is close-on-exec. Nothing sent through this interface
// raises SIGPIPE: a peer that has gone makes the send fail instead.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace LocalSocket {

// A moment on the monotonic clock by which a wait must end.
using Deadline = std::chrono::steady_clock::time_point;

// The address of the socket at `path`: the path's bytes and a zero byte, the rest zero; absent
// when the path holds a zero byte or does not fit this platform's address with its zero byte.
// Bind and connect pass the structure's full size as its length.
std::optional<sockaddr_un> address(std::string_view path);

// A new socket listening at `path` with a queue of `backlog` connections, its file's mode set
// to `mode`; a file already at `path` is removed first. Empty when any step fails (a file made
// on the way is left).
UniqueFd listen(std::string_view path, mode_t mode, int backlog);

// What acceptNonBlocking gave: a connection, or why there is none.
struct Accepted {
  enum class Failure {
    none,              // `connection` holds the accepted socket
    passing,           // over as soon as reported (a signal, a connection that went away)
    shortage,          // this process or the system is short of descriptors, buffers or memory
    listenerUnusable,  // the listener is not (or no longer) a listening socket
  };
  UniqueFd connection;
  Failure failure = Failure::none;
};

// Waits for the next connection on the listening socket `listener` (as the listener's own mode
// makes it wait) and gives it as a non-blocking socket.
Accepted acceptNonBlocking(int listener);

// Waits up to `milliseconds` (at least 0) for a connection to be waiting on the listening
// socket `listener`. True when one is waiting, or when the listener has failed (the next
// accept then reports how); false when the time passed or a signal ended the wait.
bool waitForConnection(int listener, int milliseconds);

// Makes the listening socket `listener` refuse every connection from now on (connecting to it
// fails at once), while the connections already waiting in its queue can still be accepted;
// once they are, accepting reports the listener as unusable, without waiting. False when the
// listener cannot be closed this way. The change belongs to the socket itself, not to this
// descriptor: never use it on a socket another process listens on as well.
bool refuseNewConnections(int listener);

// A new blocking socket connected to the socket at `path` by `deadline`: while the listener's
// queue is full, connecting waits for room until then at the latest (a listener that never
// accepts cannot hold it longer). On the socket, a blocking receive or send waits at most the
// time that was left, rounded up to whole seconds, so that no call on it waits for good; wait
// with waitUntilReady to keep to the deadline exactly. Empty when `path` gives no address, the
// socket cannot be made, or it is not connected by `deadline`.
UniqueFd connect(std::string_view path, Deadline deadline);

// What connectWithoutWaiting gave.
struct Connected {
  enum class Outcome {
    connected,  // `connection` holds the connected socket
    wouldWait,  // the listener's queue is full: only a connect that waits could get in
    failed,     // nobody listens there, or no socket could be made
  };
  Outcome outcome = Outcome::failed;
  UniqueFd connection;
};

// A new non-blocking socket connected to the socket at `path`, never waiting: a Unix-domain
// connect is queued at once or not at all. Its receive time limit is set as connect() sets it
// for `deadline`.
Connected connectWithoutWaiting(std::string_view path, Deadline deadline);

// What waitUntilReady waits for.
enum class Readiness {
  readable,  // a receive would not wait: bytes, the end of the stream, or an error
  writable,  // a send would not wait: room, or an error
};

// Waits until the socket `fd` is `ready` or `deadline` has passed, repeating a wait a signal
// interrupts with the time then left. True when it is ready (the next call tells what
// happened); false when the deadline passed first or the wait failed.
bool waitUntilReady(int fd, Readiness ready, Deadline deadline);

// True when `fd` is a socket connected to a peer (not a listening or unconnected one).
bool isConnected(int fd);

// True when the peer of the connected socket `fd` has closed its end or the connection has
// failed. Consumes nothing and never waits.
bool peerHasGone(int fd);

// Sends up to `size` bytes from `bytes` on `fd` as its mode allows (a blocking socket waits for
// room), repeating an interrupted call; a descriptor that is not a socket (a pipe, a file) is
// written as it is. The count of bytes sent, at least one; 0 when nothing could be sent (the
// peer has gone, an error). REQUIRES: size >= 1.
std::size_t sendSome(int fd, const std::uint8_t* bytes, std::size_t size);

// What one send or receive that never waits did.
struct Transfer {
  enum class Outcome {
    moved,      // `bytes` (at least one) were sent or received
    wouldWait,  // nothing moved now; the socket must become ready first
    ended,      // end of stream, or the connection failed
  };
  Outcome outcome = Outcome::ended;
  std::size_t bytes = 0;
};

// Receives up to `size` bytes into `into` from the connected socket `fd` without waiting.
// REQUIRES: size >= 1.
Transfer receiveWithoutWaiting(int fd, std::uint8_t* into, std::size_t size);

// Sends as much as it can of `first` and then `second` (gathered into one send) on the
// connected socket `fd` without waiting. REQUIRES: the two together hold at least one byte.
Transfer sendWithoutWaiting(int fd, std::span<const std::uint8_t> first,
                            std::span<const std::uint8_t> second);

// The most descriptors one send may pass, and one receive take.
inline constexpr std::size_t maxPassed = 4;

// Sends up to `size` bytes from `bytes` on the connected socket `fd` as its mode allows (a
// blocking socket waits for room), repeating an interrupted call, and passes `descriptors` (at
// most maxPassed; this process keeps its own) with them: the peer receives duplicates of them
// with the first of these bytes. The count of bytes sent, at least one, once the descriptors
// are on their way; 0 when nothing was sent and nothing passed. REQUIRES: size >= 1.
std::size_t sendPassing(int fd, const std::uint8_t* bytes, std::size_t size,
                        std::span<const int> descriptors);

// The descriptors a peer passed with the bytes received so far.
struct Passed {
  std::vector<UniqueFd> descriptors;  // each close-on-exec, in the order they were passed
  // Some passed with one send could not all be taken (more than maxPassed at once, or the
  // control data came cut short): those beyond are closed and lost.
  bool cutShort = false;
};

// receiveWithoutWaiting, also taking the descriptors passed with the received bytes into
// `passed` (up to maxPassed per receive; more marks it cut short). Costs what
// receiveWithoutWaiting costs when nothing is passed.
Transfer receiveWithoutWaiting(int fd, std::uint8_t* into, std::size_t size, Passed& passed);

}  // namespace LocalSocket

}  // namespace velmora
