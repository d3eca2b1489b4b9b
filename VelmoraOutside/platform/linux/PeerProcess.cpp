// The process is held as a pidfd: the kernel's SO_PEERPIDFD for the connection, or, on kernels
// before 6.5, pidfd_open of the SO_PEERCRED process id. Its details are its /proc/<pid> folder,
// opened once; once the pidfd shows the process still running after that open, the folder is
// known to be this process's, and everything read through it afterwards is this process's.
#include "VelmoraOutside/platform/PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "VelmoraOutside/platform/Eintr.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack the name
#endif

namespace {

std::optional<std::string> readAll(int folder, const char* name) {
  UniqueFd file(retryOnEintr([&] { return ::openat(folder, name, O_RDONLY | O_CLOEXEC); }));
  if (!file) return std::nullopt;
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = retryOnEintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
    if (n < 0) return std::nullopt;
    if (n == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ended(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  const int n = retryOnEintr([&] { return ::poll(&ready, 1, 0); });
  return n != 0;  // readable once the process has ended; an error counts as ended
}

}  // namespace

std::optional<PeerProcess> PeerProcess::ofSocket(int socketFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  int pidfd = -1;
  length = sizeof pidfd;
  UniqueFd handle;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
    handle.reset(pidfd);
  } else if (errno == ENOPROTOOPT) {
    // The C library's pidfd_open lacks C linkage in Debian 12's headers; the call itself is
    // close-on-exec.
    handle.reset(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0)));
  }
  if (!handle) return std::nullopt;

  // Both name the connection's process; while it runs, its number is the one SO_PEERCRED gave.
  const std::string folder = "/proc/" + std::to_string(credentials.pid);
  UniqueFd details(
      retryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!details || ended(handle.get())) return std::nullopt;
  return PeerProcess(std::move(handle), std::move(details));
}

UniqueFd PeerProcess::openProgram() const {
  return UniqueFd(
      retryOnEintr([&] { return ::openat(details_.get(), "exe", O_RDONLY | O_CLOEXEC); }));
}

std::optional<bool> PeerProcess::isTraced() const {
  auto status = readAll(details_.get(), "status");
  if (!status) return std::nullopt;
  constexpr std::string_view key = "\nTracerPid:";
  const std::size_t at = status->find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t begin = at + key.size();
  while (begin < status->size() && ((*status)[begin] == '\t' || (*status)[begin] == ' '))
    ++begin;
  long tracer = -1;
  const char* first = status->data() + begin;
  const char* last = status->data() + status->size();
  auto [end, error] = std::from_chars(first, last, tracer);
  if (error != std::errc() || end == first || (end != last && *end != '\n')) return std::nullopt;
  return tracer != 0;
}

std::optional<std::vector<std::string>> PeerProcess::startEnvironmentNames() const {
  auto environment = readAll(details_.get(), "environ");
  if (!environment) return std::nullopt;
  std::vector<std::string> names;
  std::size_t begin = 0;
  while (begin < environment->size()) {
    std::size_t end = environment->find('\0', begin);
    if (end == std::string::npos) end = environment->size();
    const std::string_view entry(environment->data() + begin, end - begin);
    names.emplace_back(entry.substr(0, entry.find('=')));
    begin = end + 1;
  }
  return names;
}

bool PeerProcess::isAlive() const {
  return !ended(handle_.get());
}
