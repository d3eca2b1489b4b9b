/*
 * Wraps the terminal calls: opening a pseudo-terminal pair, reopening a terminal, reading and
 * setting its size, and holding it in raw mode while a RawMode object lives. Descriptors are
 * opened close-on-exec and with O_NOCTTY, so that none becomes the controlling terminal by
 * accident.
 */
#include "VelmoraOutside/platform/Terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

namespace Terminal {

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

std::optional<PseudoTerminal> openPseudo() {
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // The terminal end cannot be opened until unlockpt has succeeded on the controller.
  if (!controller || ::grantpt(controller.get()) != 0 || ::unlockpt(controller.get()) != 0) {
    return std::nullopt;
  }
  // The terminal end through the controller itself (Linux 4.13), never by a name looked up in
  // /dev/pts, which another pseudo-terminal instance may hold.
  UniqueFd terminal(::ioctl(controller.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) return std::nullopt;
  return PseudoTerminal{std::move(controller), std::move(terminal)};
}

UniqueFd reopen(int fd) {
  if (!isTerminal(fd)) return UniqueFd();
  // Opening through /proc gives a new open file description, so status flags such as O_NONBLOCK
  // set on it leave `fd` alone.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(
      retryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }));
}

std::optional<Size> size(int fd) {
  winsize cells{};
  if (::ioctl(fd, TIOCGWINSZ, &cells) != 0) return std::nullopt;
  return Size{cells.ws_row, cells.ws_col};
}

bool resize(int fd, Size size) {
  winsize cells{};
  cells.ws_row = size.rows;
  cells.ws_col = size.columns;
  return ::ioctl(fd, TIOCSWINSZ, &cells) == 0;
}

struct RawMode::Saved {
  int fd;
  termios mode;
};

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}

RawMode::RawMode(RawMode&& other) noexcept = default;

RawMode::~RawMode() {
  // A moved-from object holds null and restores nothing, so the mode is put back once.
  if (!saved_) return;
  // TCSADRAIN lets pending output go out under the mode it was written for.
  retryOnEintr([&] { return ::tcsetattr(saved_->fd, TCSADRAIN, &saved_->mode); });
}

std::optional<RawMode> RawMode::start(int fd) {
  auto saved = std::make_unique<Saved>();
  saved->fd = fd;
  if (::tcgetattr(fd, &saved->mode) != 0) return std::nullopt;
  termios raw = saved->mode;
  ::cfmakeraw(&raw);
  if (retryOnEintr([&] { return ::tcsetattr(fd, TCSADRAIN, &raw); }) != 0) return std::nullopt;
  return RawMode(std::move(saved));
}

}  // namespace Terminal

}  // namespace velmora
