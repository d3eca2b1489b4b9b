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

UniqueFd takeListener(const std::string& socketPath, Outcome* outcome) {
  const auto pid = numberIn<pid_t>(std::getenv("LISTEN_PID"));
  const char* countText = std::getenv("LISTEN_FDS");
  const auto count = numberIn<int>(countText);
  const bool forUs = pid && *pid == ::getpid() && countText != nullptr;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");

  *outcome = Outcome::none;
  if (!forUs || count == 0) return UniqueFd();
  *outcome = Outcome::unusable;
  if (!count || *count < 0 || *count > INT_MAX - kFirstHanded) return UniqueFd();
  // Whatever is not taken is not ours to keep: close every handed descriptor.
  if (*count != 1) {
    // None lies above the descriptor limit, whatever the count says.
    const long end = std::min<long>(kFirstHanded + *count, ::sysconf(_SC_OPEN_MAX));
    for (long fd = kFirstHanded; fd < end; ++fd)
      ::close(static_cast<int>(fd));
    return UniqueFd();
  }

  UniqueFd handed(kFirstHanded);
  if (::fcntl(handed.get(), F_SETFD, FD_CLOEXEC) != 0) {
    handed.release();  // nothing open there: nothing to close
    return UniqueFd();
  }
  const int flags = ::fcntl(handed.get(), F_GETFL);
  if (!listensAt(handed.get(), socketPath) || flags < 0 ||
      ::fcntl(handed.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return UniqueFd();
  }
  *outcome = Outcome::taken;
  return handed;
}

}  // namespace SocketActivation

}  // namespace velmora
