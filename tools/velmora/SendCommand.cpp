// velmora send: sends one raw request document to the helper's socket for this user and prints
// the raw reply document. The socket is the one a sandboxed application uses when
// APP_SANDBOX_CONTAINER_ID is set ($HOME/.velmora-helper.sock), otherwise the one the helper
// listens on in the application's container under the real home folder. A debugging aid: it
// never starts the helper and never repeats.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperside/TeamSignature.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"

namespace velmora {

namespace {

std::string helperSocketPath() {
  if (Outside::isSandboxed()) return HelperClient::shared().socketPath();
  return HelperWire::socketPath(Outside::home(), false);
}

int send(const std::string& document, double timeout) {
  const std::string path = helperSocketPath();
  const auto seconds = static_cast<std::int64_t>(timeout);
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = HelperExchange::exchange(path, bytesOf(document), seconds);
  // The exchange ends by its deadline at the latest; one that took that long ran out of time.
  const bool timedOut = std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds);
  switch (outcome.reached) {
    case HelperExchange::Step::noAddress:
      std::cerr << "velmora: the socket path is too long: " << path << "\n";
      return ExitCode::noReply;
    case HelperExchange::Step::notConnected:
      std::cerr << "velmora: no helper answers at " << path << "\n";
      return ExitCode::noReply;
    case HelperExchange::Step::otherUser:
      std::cerr << "velmora: the socket at " << path << " belongs to another user; nothing sent\n";
      return ExitCode::noReply;
    default:
      break;
  }
  const bool written = outcome.wroteRequest();
  const auto& reply = outcome.reply;
  // A helper that refuses this program closes the connection at once, never by the deadline.
  if (!reply && timedOut) {
    std::cerr << "velmora: no reply came within " << seconds << " seconds"
              << (written ? "" : " (the request was not written whole)") << "\n";
    return ExitCode::noReply;
  }
  if (!reply && !TeamSignature::isOnThisProgram()) {
    std::cerr << "velmora: " << kNotSignedMessage << "\n";
    return ExitCode::noReply;
  }
  if (!written) {
    std::cerr << "velmora: the request could not be written\n";
    return ExitCode::noReply;
  }
  if (!reply) {
    std::cerr << "velmora: no reply came (the helper closed the connection)\n";
    return ExitCode::noReply;
  }
  std::cout << textOf(*reply) << "\n";
  return ExitCode::done;
}

}  // namespace

int sendCommand(const SendOptions& options) {
  return send(options.document, options.timeout);
}

}  // namespace velmora
