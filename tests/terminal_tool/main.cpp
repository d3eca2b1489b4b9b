// A stand-in for a tool with a terminal interface (such as claude or codex without -p/exec), for
// tests and demonstrations; copied under an allowed tool's name to be run.
//
// Without a terminal of its own on standard input (a terminal whose foreground it is) it refuses
// to start, as such tools do. Otherwise it switches the terminal to raw mode (but for the keys
// that send signals), says so with its size ("size ROWSxCOLUMNS"), tells its size again on each
// SIGWINCH, tells each key typed ("key 97"), and exits with 0 on a typed "q". A SIGINT (a typed
// Ctrl-C) stops it ("interrupted"): it ends by that signal. Either way it sets the terminal's
// mode back first.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t interrupted = 0;

void say(const std::string& line) {
  const std::string text = line + "\r\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

void saySize() {
  winsize cells{};
  ::ioctl(STDIN_FILENO, TIOCGWINSZ, &cells);
  say("size " + std::to_string(cells.ws_row) + "x" + std::to_string(cells.ws_col));
}

}  // namespace

int main() {
  if (::isatty(STDIN_FILENO) != 1) {
    std::fprintf(stderr, "Raw mode is not supported on the current process.stdin\n");
    return 1;
  }
  if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
    std::fprintf(stderr, "the terminal is not this process's own (not in its foreground)\n");
    return 1;
  }
  termios before{};
  if (::tcgetattr(STDIN_FILENO, &before) != 0) return 1;
  termios raw = before;
  ::cfmakeraw(&raw);
  raw.c_lflag |= ISIG;  // Ctrl-C stays a signal, sent by the terminal to its foreground group
  if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) return 1;

  struct sigaction action {};
  action.sa_handler = [](int signal) { (signal == SIGWINCH ? resized : interrupted) = 1; };
  ::sigaction(SIGWINCH, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  sigset_t caught, during;
  sigemptyset(&caught);
  sigaddset(&caught, SIGWINCH);
  sigaddset(&caught, SIGINT);
  ::sigprocmask(SIG_BLOCK, &caught, &during);

  say("raw mode");
  saySize();
  int code = -1;
  while (code < 0) {
    if (interrupted) break;
    if (resized) {
      resized = 0;
      saySize();
      continue;
    }
    pollfd typed{STDIN_FILENO, POLLIN, 0};
    // The signals wait unblocked only here, so that none slips in between check and wait.
    if (::ppoll(&typed, 1, nullptr, &during) < 0) continue;
    char key = 0;
    const ssize_t read = ::read(STDIN_FILENO, &key, 1);
    if (read <= 0)
      code = 1;  // the terminal has gone
    else if (key == 'q')
      code = 0;
    else
      say("key " + std::to_string(static_cast<unsigned char>(key)));
  }
  ::tcsetattr(STDIN_FILENO, TCSADRAIN, &before);
  if (interrupted) {
    say("interrupted");
    ::signal(SIGINT, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &during, nullptr);
    ::raise(SIGINT);
  }
  say(code == 0 ? "bye" : "no more input");
  return code;
}
