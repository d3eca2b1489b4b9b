// The terminal side of a Unix 98 pseudo-terminal is a character device of the majors 136 to 143
// (devpts); its controlling side (/dev/ptmx and its openings) has another.
#include "VelmoraOutside/platform/DescriptorKind.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace velmora {

namespace DescriptorKind {
namespace {

constexpr unsigned kFirstTerminalMajor = 136;
constexpr unsigned kLastTerminalMajor = 143;

bool isUnixSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

}  // namespace

Kind of(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) return Kind::other;
  if (S_ISFIFO(facts.st_mode)) return Kind::pipe;
  if (S_ISSOCK(facts.st_mode)) return isUnixSocket(fd) ? Kind::unixSocket : Kind::other;
  if (S_ISCHR(facts.st_mode)) {
    const unsigned major = ::major(facts.st_rdev);
    if (major >= kFirstTerminalMajor && major <= kLastTerminalMajor) return Kind::terminal;
  }
  return Kind::other;
}

}  // namespace DescriptorKind

}  // namespace velmora
