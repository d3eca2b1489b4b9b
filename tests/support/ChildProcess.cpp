/*
 * Starts programs with fork and execve and collects how they end, either through an object that a
 * test keeps or through one call that runs a program to its end. Each launch goes through start(),
 * and each wait status through decodeStatus(), so exit codes and signals come out as one number.
 * The two run functions read the output until it ends or the deadline passes and only then reap
 * the child, because a child blocked on a full pipe would never exit.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ProcessFacts.h"

extern char** environ;

namespace velmora {

namespace {

// Entries are keyed by the text before '=', so a later one replaces an earlier one: PATH=/a here
// and PATH=/b in `extra` leave only PATH=/b.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    merged[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : extra)
    merged[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : merged)
    out.push_back(entry);
  return out;
}

// Exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts `program` with `inputFd`, `outputFd` and `errorFd` as its standard descriptors (-1:
// the null device for input, this process's own for output and error).
pid_t start(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, std::optional<int> maxOpenFiles,
            int inputFd, int outputFd, int errorFd) {
  // All strings and pointer arrays are built before the fork: in the child of a process with
  // several threads, only async-signal-safe calls are allowed until execve, and allocating memory
  // is not one of them. The pointers borrow from argStrings and envStrings, which must stay
  // unchanged from here on.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  const auto envStrings = mergedEnvironment(environment);
  std::vector<char*> argv, envp;
  for (auto& a : argStrings)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child never leaves this block: when execve fails, it ends with 127 through _exit, which
  // skips the exit handlers and stream buffers copied from this process.
  if (pid == 0) {
    ::dup2(inputFd >= 0 ? inputFd : ::open("/dev/null", O_RDWR), 0);
    // dup2 makes a copy without close-on-exec, so the program keeps its standard descriptors while
    // the caller's O_CLOEXEC originals disappear at execve.
    if (outputFd >= 0) ::dup2(outputFd, 1);
    if (errorFd >= 0) ::dup2(errorFd, 2);
    if (maxOpenFiles) {
      rlimit limit{static_cast<rlim_t>(*maxOpenFiles), static_cast<rlim_t>(*maxOpenFiles)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const Options& options) {
  pid_ = start(program, options.arguments, options.environment, options.maxOpenFiles, -1, -1, -1);
}

ChildProcess::~ChildProcess() {
  kill();
}

std::optional<int> ChildProcess::waitForExit(double seconds) {
  // A child can be reaped only once, so its status is kept and handed out again on later calls.
  // With 0 seconds the loop below checks exactly once, which running() relies on.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decodeStatus(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::running() {
  return !waitForExit(0).has_value();
}

void ChildProcess::kill() {
  // After reaping, the pid may be given to another process, so nothing is signalled once status_
  // is set.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decodeStatus(status);
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, double seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The parent's copy of the write end has to be closed after this, or read() would never report
  // the end of the output.
  const pid_t pid = start(program, arguments, environment, std::nullopt, -1, fds[1], fds[1]);
  ::close(fds[1]);
  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // The end comes when the last copy of the write end is closed, including one that a process
    // started by the program inherited.
    if (n == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed at the deadline gives 137 here, unless it had already exited by itself.
  result.exitCode = decodeStatus(status);
  return result;
}

double processorSeconds(pid_t pid) {
  const std::string text = ProcessFacts::procText("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or ')', so the fields are
  // counted from the last ')'. Two characters further on is field 3.
  const auto nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(text.substr(nameEnd + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  // At 100 ticks a second, a utime of 150 and a stime of 50 give 2 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProgramStreams runProgramWithInput(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment,
                                   const std::string& input, double seconds) {
  // The input goes through a socket, written with MSG_NOSIGNAL: a program that exits without
  // reading it all must not end this one with SIGPIPE.
  int in[2], out[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
      ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = start(program, arguments, environment, std::nullopt, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramStreams result;
  std::size_t fed = 0;
  int feed = in[1];
  // With no input the socket is closed straight away, so the program reads end of file at once.
  if (input.empty()) {
    ::close(feed);
    feed = -1;
  } else {
    ::fcntl(feed, F_SETFL, O_NONBLOCK);
  }
  std::string* into[2] = {&result.output, &result.errors};
  int open[2] = {out[0], err[0]};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Only the two outputs keep the loop going; input that is still unsent does not.
  while (open[0] >= 0 || open[1] >= 0) {
    // poll skips negative descriptors, so a stream that has ended simply drops out. The wait of
    // 100 ms lets the deadline be checked even while the program is silent.
    pollfd waits[3] = {{open[0], POLLIN, 0}, {open[1], POLLIN, 0}, {feed, POLLOUT, 0}};
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(waits, 3, 100) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (open[i] < 0 || waits[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(open[i], buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(open[i]);
        open[i] = -1;
      }
    }
    if (feed >= 0 && waits[2].revents != 0) {
      const ssize_t n = ::send(feed, input.data() + fed, input.size() - fed, MSG_NOSIGNAL);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == input.size()) {
        ::close(feed);
        feed = -1;
      }
    }
  }
  for (int fd : {open[0], open[1], feed}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = decodeStatus(status);
  return result;
}

}  // namespace velmora
