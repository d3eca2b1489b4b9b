// velmora send: sends one raw request document to the helper's socket for this user and prints
// the raw reply document. The socket is the one a sandboxed application uses when
// APP_SANDBOX_CONTAINER_ID is set ($HOME/.velmora-helper.sock), otherwise the one the helper
// listens on in the application's container under the real home folder. A debugging aid: it
// never starts the helper and never repeats.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperside/TeamSignature.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/UserDatabase.h"

namespace velmora {

namespace {

constexpr std::string_view kUsage =
    "usage: velmora send [--timeout SECONDS] JSON   (example: velmora send '{\"hello\":{}}')";

int usage(std::string_view problem) {
  return usageError(problem, kUsage, ExitCode::badArguments);
}

std::string helperSocketPath() {
  if (Outside::isSandboxed()) return HelperWire::socketPath(UserDatabase::processHome(), true);
  return HelperWire::socketPath(Outside::home(), false);
}

int send(const std::string& document, double timeout) {
  const std::string path = helperSocketPath();
  const auto outcome =
      HelperExchange::exchange(path, bytesOf(document), static_cast<std::int64_t>(timeout));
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

int sendCommand(const Arguments& arguments) {
  double timeout = 30;
  std::size_t i = 0;
  if (i < arguments.size() && arguments[i] == "--timeout") {
    if (i + 1 >= arguments.size()) return usage("--timeout needs a number of seconds");
    const std::string& text = arguments[i + 1];
    char* end = nullptr;
    timeout = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(timeout) || timeout < 1 ||
        timeout > 86400) {
      return usage("--timeout takes a number of seconds from 1 to 86400");
    }
    i += 2;
  }
  if (i >= arguments.size()) return usage("send needs a JSON request document");
  if (i + 1 != arguments.size()) return usage("send takes exactly one JSON document (quote it)");
  return send(arguments[i], timeout);
}

}  // namespace velmora
