/*
 * Carries a request to the helper's socket in fixed steps: fit the path, connect, check the peer's
 * user, write the frame, then, for a whole exchange, read the reply. Before each step the result
 * is set to that step's failure, so an early return already reports where it ended. A caller that
 * must not block takes the same steps through startOpen and, if that had to wait, passes its state
 * to finishOpen.
 */
#include "VelmoraOutside/messages/HelperExchange.h"

#include <chrono>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/messages/PeerUser.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace HelperExchange {

namespace {

// Connects, checks the peer and writes `request`, passing `descriptors` with it, all by
// `deadline`.
Opened openBy(std::string_view socketPath, const Bytes& request, HelperWire::Deadline deadline,
              bool checksSameUser, std::span<const int> descriptors = {}) {
  Opened opened;
  if (!HelperWire::fitsSocketPath(socketPath)) return opened;
  UniqueFd fd = LocalSocket::connect(socketPath, deadline);
  opened.reached = Step::notConnected;
  if (!fd) return opened;
  opened.reached = Step::otherUser;
  // The check comes before the write, so a peer under another user receives neither the request
  // nor the descriptors.
  if (checksSameUser && !PeerUser::isSameUser(fd.get())) return opened;
  opened.reached = Step::notWritten;
  const bool written = descriptors.empty()
                           ? HelperWire::write(request, fd.get(), deadline)
                           : HelperWire::writePassing(request, fd.get(), descriptors, deadline);
  if (!written) return opened;
  opened.reached = Step::noReply;
  // The socket is handed over only here, so a caller can take a held connection as proof that the
  // whole frame was written.
  opened.connection = std::move(fd);
  return opened;
}

HelperWire::Deadline deadlineAfter(std::int64_t seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

Opened open(std::string_view socketPath, const Bytes& request, std::int64_t timeLimitSeconds,
            bool checksSameUser) {
  return openBy(socketPath, request, deadlineAfter(timeLimitSeconds), checksSameUser);
}

Opened openPassing(std::string_view socketPath, const Bytes& request,
                   std::span<const int> descriptors, HelperWire::Deadline deadline,
                   bool checksSameUser) {
  return openBy(socketPath, request, deadline, checksSameUser, descriptors);
}

Started startOpen(std::string_view socketPath, const Bytes& request, HelperWire::Deadline deadline,
                  bool checksSameUser) {
  Started started;
  if (!HelperWire::fitsSocketPath(socketPath)) return started;
  auto connected = LocalSocket::connectWithoutWaiting(socketPath, deadline);
  started.reached = Step::notConnected;
  // The connection stays empty here, which is how finishOpen tells a connect that had to wait from
  // a half-written frame.
  if (connected.outcome == LocalSocket::Connected::Outcome::wouldWait) started.mustWait = true;
  if (connected.outcome != LocalSocket::Connected::Outcome::connected) return started;
  started.connection = std::move(connected.connection);
  started.reached = Step::otherUser;
  if (checksSameUser && !PeerUser::isSameUser(started.connection.get())) {
    // With the socket dropped and mustWait still false, this failure is final and is not for
    // finishOpen.
    started.connection.reset();
    return started;
  }
  started.reached = Step::notWritten;
  const auto sent = HelperWire::sendWithoutWaiting(request, started.connection.get(), 0);
  if (!sent) {
    started.connection.reset();
    return started;
  }
  started.sent = *sent;
  // A short write keeps the socket and the count: if 600 bytes of a 1000-byte frame went out,
  // finishOpen goes on from byte 600.
  if (started.sent < HelperWire::frameSize(request)) {
    started.mustWait = true;
    return started;
  }
  started.reached = Step::noReply;
  return started;
}

Opened finishOpen(Started started, std::string_view socketPath, const Bytes& request,
                  HelperWire::Deadline deadline, bool checksSameUser) {
  // Nothing was written before the connection: it is made again, waiting this time.
  if (!started.connection) return openBy(socketPath, request, deadline, checksSameUser);
  Opened opened;
  // The peer check is not repeated, as startOpen made it on this same connection before sending
  // anything.
  opened.reached = Step::notWritten;
  if (!HelperWire::writeRest(request, started.connection.get(), started.sent, deadline)) {
    return opened;
  }
  opened.reached = Step::noReply;
  opened.connection = std::move(started.connection);
  return opened;
}

Outcome exchange(std::string_view socketPath, const Bytes& request, std::int64_t timeLimitSeconds,
                 bool checksSameUser) {
  // Taken once for all steps: with a limit of 30 seconds, 12 spent connecting and writing leave 18
  // for the reply.
  const auto deadline = deadlineAfter(timeLimitSeconds);
  Outcome outcome;
  const Opened opened = openBy(socketPath, request, deadline, checksSameUser);
  outcome.reached = opened.reached;
  if (!opened.connection) return outcome;
  outcome.reply = HelperWire::read(opened.connection.get(), deadline);
  // A failed read leaves noReply in place, so wroteRequest still tells the caller that the helper
  // may have acted.
  if (outcome.reply) outcome.reached = Step::replied;
  return outcome;
}

}  // namespace HelperExchange

}  // namespace velmora
