#include "VelmoraOutside/messages/HelperExchange.h"

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/messages/PeerUser.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace HelperExchange {

Opened open(std::string_view socketPath, const Bytes& request, std::int64_t receiveTimeoutSeconds,
            bool checksSameUser) {
  Opened opened;
  if (!HelperWire::fitsSocketPath(socketPath)) return opened;
  UniqueFd fd = LocalSocket::connect(socketPath, receiveTimeoutSeconds);
  opened.reached = Step::notConnected;
  if (!fd) return opened;
  opened.reached = Step::otherUser;
  if (checksSameUser && !PeerUser::isSameUser(fd.get())) return opened;
  opened.reached = Step::notWritten;
  if (!HelperWire::write(request, fd.get())) return opened;
  opened.reached = Step::noReply;
  opened.connection = std::move(fd);
  return opened;
}

Outcome exchange(std::string_view socketPath, const Bytes& request,
                 std::int64_t receiveTimeoutSeconds, bool checksSameUser) {
  Outcome outcome;
  const Opened opened = open(socketPath, request, receiveTimeoutSeconds, checksSameUser);
  outcome.reached = opened.reached;
  if (!opened.connection) return outcome;
  outcome.reply = HelperWire::read(opened.connection.get());
  if (outcome.reply) outcome.reached = Step::replied;
  return outcome;
}

}  // namespace HelperExchange

}  // namespace velmora
