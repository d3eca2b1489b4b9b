#include "VelmoraOutside/messages/HelperExchange.h"

#include <chrono>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/messages/PeerUser.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace HelperExchange {

Outcome exchange(std::string_view socketPath, const Bytes& request, std::int64_t timeLimitSeconds,
                 bool checksSameUser) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
  Outcome outcome;
  if (!HelperWire::fitsSocketPath(socketPath)) return outcome;
  const UniqueFd fd = LocalSocket::connect(socketPath, deadline);
  outcome.reached = Step::notConnected;
  if (!fd) return outcome;
  outcome.reached = Step::otherUser;
  if (checksSameUser && !PeerUser::isSameUser(fd.get())) return outcome;
  outcome.reached = Step::notWritten;
  if (!HelperWire::write(request, fd.get(), deadline)) return outcome;
  outcome.reached = Step::noReply;
  outcome.reply = HelperWire::read(fd.get(), deadline);
  if (outcome.reply) outcome.reached = Step::replied;
  return outcome;
}

}  // namespace HelperExchange

}  // namespace velmora
