#include "VelmoraOutside/messages/HelperExchange.h"

#include <chrono>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/messages/PeerUser.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace HelperExchange {

namespace {

// Connects, checks the peer and writes `request`, all by `deadline`.
Opened openBy(std::string_view socketPath, const Bytes& request, HelperWire::Deadline deadline,
              bool checksSameUser) {
  Opened opened;
  if (!HelperWire::fitsSocketPath(socketPath)) return opened;
  UniqueFd fd = LocalSocket::connect(socketPath, deadline);
  opened.reached = Step::notConnected;
  if (!fd) return opened;
  opened.reached = Step::otherUser;
  if (checksSameUser && !PeerUser::isSameUser(fd.get())) return opened;
  opened.reached = Step::notWritten;
  if (!HelperWire::write(request, fd.get(), deadline)) return opened;
  opened.reached = Step::noReply;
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

Outcome exchange(std::string_view socketPath, const Bytes& request, std::int64_t timeLimitSeconds,
                 bool checksSameUser) {
  const auto deadline = deadlineAfter(timeLimitSeconds);
  Outcome outcome;
  const Opened opened = openBy(socketPath, request, deadline, checksSameUser);
  outcome.reached = opened.reached;
  if (!opened.connection) return outcome;
  outcome.reply = HelperWire::read(opened.connection.get(), deadline);
  if (outcome.reply) outcome.reached = Step::replied;
  return outcome;
}

}  // namespace HelperExchange

}  // namespace velmora
