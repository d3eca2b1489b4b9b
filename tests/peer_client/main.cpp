// velmora_peer_client: a minimal client of the helper's socket, for tests that sign copies of
// it in different ways.
//
//   velmora_peer_client SOCKET [REQUEST]
//       Connects, sends REQUEST (default {"hello":{}}) as one frame and prints what came back:
//       "reply: <document>", "closed" (the helper read the request and closed without a reply),
//       or "refused" (the helper closed the connection without reading the request). Exit 0.
//       Exit 1 when it cannot connect.
//   velmora_peer_client --wait
//       Waits until it is killed (for tests that need this program running).
//
// The text below is a byte that tests may change after signing, without changing what runs.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/platform/UniqueFd.h"

extern "C" {
// Read by the program so that it stays in the file.
volatile const char velmoraPeerClientMarker[] = "velmora peer client: bytes tests may change";
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--wait") {
    for (;;)
      ::pause();
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: velmora_peer_client SOCKET [REQUEST] | --wait\n");
    return 2;
  }
  if (velmoraPeerClientMarker[0] == '\0') return 3;
  auto address = HelperWire::address(argv[1]);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!address ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string request = argc == 3 ? argv[2] : R"({"hello":{}})";
  // A helper that refuses the connection closes it with the request unread: the kernel then
  // reports the connection reset (or the write fails when the close came first). A helper
  // that read the request and closed without a reply gives a plain end of stream.
  if (!HelperWire::write(bytesOf(request), fd.get())) {
    std::printf(errno == EPIPE || errno == ECONNRESET ? "refused\n" : "write failed\n");
    return 0;
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == ECONNRESET && received.empty()) {
      std::printf("refused\n");
      return 0;
    } else if (n < 0) {
      std::printf("error: %s\n", std::strerror(errno));
      return 0;
    } else {
      break;
    }
  }
  if (received.empty()) {
    std::printf("closed\n");
  } else if (received.size() >= 4) {
    std::printf("reply: %s\n", received.substr(4).c_str());  // the helper closes after one frame
  } else {
    std::printf("partial\n");
  }
  return 0;
}
