// velmora: the application side of Velmora as a command line.
//
//   velmora send [--timeout SECONDS] JSON
//       Sends one raw request document to the helper's socket for this user and prints the raw
//       reply document. The socket is the one a sandboxed application uses when
//       APP_SANDBOX_CONTAINER_ID is set ($HOME/.velmora-helper.sock), otherwise the one the
//       helper listens on in the application's container under the real home folder.
#include <sys/socket.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "VelmoraOutside/platform/UserDatabase.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velmora send [--timeout SECONDS] JSON\n"
    "  Sends one request document to the helper and prints its reply document.\n"
    "  Example: velmora send '{\"hello\":{}}'\n";

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "velmora: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

std::string helperSocketPath() {
  if (Outside::isSandboxed()) return HelperWire::socketPath(UserDatabase::processHome(), true);
  return HelperWire::socketPath(Outside::home(), false);
}

int send(const std::string& document, double timeout) {
  const std::string path = helperSocketPath();
  auto address = HelperWire::address(path);
  if (!address) {
    std::cerr << "velmora: the socket path is too long: " << path << "\n";
    return 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    std::perror("velmora: socket");
    return 1;
  }
  timeval receiveTimeout{};
  receiveTimeout.tv_sec = static_cast<time_t>(timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
  if (retryOnEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
      }) != 0) {
    std::cerr << "velmora: no helper answers at " << path << "\n";
    return 1;
  }
  if (!HelperWire::peerIsSameUser(fd.get())) {
    std::cerr << "velmora: the socket at " << path << " belongs to another user; nothing sent\n";
    return 1;
  }
  if (!HelperWire::write(bytesOf(document), fd.get())) {
    std::cerr << "velmora: the request could not be written\n";
    return 1;
  }
  auto reply = HelperWire::read(fd.get());
  if (!reply) {
    std::cerr << "velmora: no reply came (the helper closed the connection)\n";
    return 1;
  }
  std::cout << textOf(*reply) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("");
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] != "send") return usage("unknown command '" + args[0] + "'");
  double timeout = 30;
  std::size_t i = 1;
  if (i < args.size() && args[i] == "--timeout") {
    if (i + 1 >= args.size()) return usage("--timeout needs a number of seconds");
    char* end = nullptr;
    timeout = std::strtod(args[i + 1].c_str(), &end);
    if (end == args[i + 1].c_str() || *end != '\0' || !std::isfinite(timeout) || timeout < 1 ||
        timeout > 86400) {
      return usage("--timeout takes a number of seconds from 1 to 86400");
    }
    i += 2;
  }
  if (i >= args.size()) return usage("send needs a JSON request document");
  if (i + 1 != args.size()) return usage("send takes exactly one JSON document (quote it)");
  return send(args[i], timeout);
}
