#include "VelmoraOutside/platform/SocketActivation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora {

namespace SocketActivation {
namespace {

// The first descriptor a service manager hands over (SD_LISTEN_FDS_START).
constexpr int kFirstHanded = 3;

// The decimal number `text` holds, whole, or absent.
template <typename Number>
std::optional<Number> numberIn(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  Number value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || length != sizeof value) {
    return -1;
  }
  return value;
}

// Whether `fd` is a listening Unix-domain stream socket bound to `path`.
bool listensAt(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  if (socketOption(fd, SO_DOMAIN) != AF_UNIX || socketOption(fd, SO_TYPE) != SOCK_STREAM ||
      socketOption(fd, SO_ACCEPTCONN) != 1) {
    return false;
  }
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
      length > sizeof address) {
    return false;
  }
  // The kernel may count a terminating NUL; an unnamed or abstract socket has no path.
  std::string_view bound(address.sun_path, length - offsetof(sockaddr_un, sun_path));
  if (!bound.empty() && bound.back() == '\0') bound.remove_suffix(1);
  return !bound.empty() && bound.front() != '\0' && bound == path;
}

}  // namespace

std::vector<UniqueFd> takeListeners(const std::vector<std::string>& socketPaths, Outcome* outcome) {
  const auto pid = numberIn<pid_t>(std::getenv("LISTEN_PID"));
  const char* countText = std::getenv("LISTEN_FDS");
  const auto count = numberIn<int>(countText);
  const bool forUs = pid && *pid == ::getpid() && countText != nullptr;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");

  std::vector<UniqueFd> taken(socketPaths.size());
  *outcome = Outcome::none;
  if (!forUs || count == 0) return taken;
  *outcome = Outcome::unusable;
  if (!count || *count < 0 || *count > INT_MAX - kFirstHanded) return taken;
  // Whatever is not taken is not ours to keep: close every handed descriptor.
  if (static_cast<std::size_t>(*count) > socketPaths.size()) {
    // None lies above the descriptor limit, whatever the count says.
    const long end = std::min<long>(kFirstHanded + *count, ::sysconf(_SC_OPEN_MAX));
    for (long fd = kFirstHanded; fd < end; ++fd)
      ::close(static_cast<int>(fd));
    return taken;
  }

  std::vector<UniqueFd> handed;
  for (int fd = kFirstHanded; fd < kFirstHanded + *count; ++fd)
    handed.emplace_back(fd);
  bool usable = true;
  for (UniqueFd& fd : handed) {
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
      fd.release();  // nothing open there: nothing to close
      usable = false;
      continue;
    }
    const auto place =
        std::find_if(socketPaths.begin(), socketPaths.end(),
                     [&](const std::string& path) { return listensAt(fd.get(), path); });
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (place == socketPaths.end() || flags < 0 ||
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      usable = false;
      continue;
    }
    UniqueFd& slot = taken[static_cast<std::size_t>(place - socketPaths.begin())];
    if (slot) usable = false;  // two for one place
    slot = std::move(fd);
  }
  if (!usable) return std::vector<UniqueFd>(socketPaths.size());
  *outcome = Outcome::taken;
  return taken;
}

UniqueFd takeListener(const std::string& socketPath, Outcome* outcome) {
  return std::move(takeListeners({socketPath}, outcome).front());
}

}  // namespace SocketActivation

}  // namespace velmora
