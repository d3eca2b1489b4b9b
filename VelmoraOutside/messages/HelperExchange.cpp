#include "VelmoraOutside/messages/HelperExchange.h"

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/messages/PeerUser.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace HelperExchange {

Outcome exchange(std::string_view socketPath, const Bytes& request,
                 std::int64_t receiveTimeoutSeconds, bool checksSameUser) {
  Outcome outcome;
  if (!HelperWire::fitsSocketPath(socketPath)) return outcome;
  const UniqueFd fd = LocalSocket::connect(socketPath, receiveTimeoutSeconds);
  outcome.reached = Step::notConnected;
  if (!fd) return outcome;
  outcome.reached = Step::otherUser;
  if (checksSameUser && !PeerUser::isSameUser(fd.get())) return outcome;
  outcome.reached = Step::notWritten;
  if (!HelperWire::write(request, fd.get())) return outcome;
  outcome.reached = Step::noReply;
  outcome.reply = HelperWire::read(fd.get());
  if (outcome.reply) outcome.reached = Step::replied;
  return outcome;
}

}  // namespace HelperExchange

}  // namespace velmora
