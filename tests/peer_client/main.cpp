// velmora_peer_client: a minimal client of the helper's socket, for tests that sign copies of
// it in different ways.
//
//   velmora_peer_client [OPTION...] SOCKET [REQUEST]
//       Connects, sends REQUEST (default {"hello":{}}) as one frame and prints what came back:
//       "reply: <document>", "closed" (the helper read the request and closed without a reply),
//       or "refused" (the helper closed the connection without reading the request). Exit 0.
//       Exit 1 when it cannot connect. Options, before connecting:
//         --load LIBRARY      loads LIBRARY (dlopen) and keeps it loaded
//         --load-and-remove LIBRARY
//                             loads LIBRARY, then removes its file
//         --map-code          maps memory no file backs as executable
//         --connections N     makes N connections at once, sends REQUEST on each, and prints
//                             one line for each, in order
//   velmora_peer_client --wait
//       Waits until it is killed (for tests that need this program running).
//
// The text below is a byte that tests may change after signing, without changing what runs.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"

extern "C" {
// Read by the program so that it stays in the file.
volatile const char velmoraPeerClientMarker[] = "velmora peer client: bytes tests may change";
}

namespace velmora {

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmora_peer_client [--load LIBRARY | --load-and-remove LIBRARY | "
               "--map-code | --connections N]... SOCKET [REQUEST] | --wait\n");
  return 2;
}

// What came back on `fd` after `request` was sent, as one line (see the usage above).
std::string outcome(int fd, const std::string& request) {
  // A helper that refuses the connection closes it with the request unread: the kernel then
  // reports the connection reset (or the write fails when the close came first). A helper
  // that read the request and closed without a reply gives a plain end of stream.
  if (!HelperWire::write(bytesOf(request), fd)) {
    return errno == EPIPE || errno == ECONNRESET ? "refused" : "write failed";
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == ECONNRESET && received.empty()) {
      return "refused";
    } else if (n < 0) {
      return std::string("error: ") + std::strerror(errno);
    } else {
      break;
    }
  }
  if (received.empty()) return "closed";
  if (received.size() < 4) return "partial";
  return "reply: " + received.substr(4);  // the helper closes after one frame
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--wait") {
    for (;;)
      ::pause();
  }
  int connections = 1;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
    const std::string_view option = argv[at];
    if (option == "--map-code") {
      if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
          MAP_FAILED) {
        std::perror("mmap");
        return 1;
      }
      continue;
    }
    if (at + 1 >= argc) return usage();
    const char* value = argv[++at];
    if (option == "--connections") {
      connections = std::atoi(value);
      if (connections < 1) return usage();
    } else if (option == "--load" || option == "--load-and-remove") {
      if (::dlopen(value, RTLD_NOW) == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
        return 1;
      }
      if (option == "--load-and-remove" && ::unlink(value) != 0) {
        std::perror("unlink");
        return 1;
      }
    } else {
      return usage();
    }
  }
  if (argc - at < 1 || argc - at > 2) return usage();
  if (velmoraPeerClientMarker[0] == '\0') return 3;
  auto address = LocalSocket::address(argv[at]);
  const std::string request = argc - at == 2 ? argv[at + 1] : R"({"hello":{}})";
  std::vector<UniqueFd> fds;
  for (int i = 0; i < connections; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!address ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(std::move(fd));
  }
  for (const auto& fd : fds)
    std::printf("%s\n", outcome(fd.get(), request).c_str());
  return 0;
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
