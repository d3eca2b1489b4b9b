// The child is started with posix_spawn (the C library reports a missing program or working
// folder as the call's own failure, and puts the child in its own group before it executes the
// program) and then held by a pidfd: it stays a zombie until reap(), so its number cannot pass
// to another process before the pidfd is opened, and everything done through the pidfd
// afterwards reaches this child or nothing. Its number also names its group, which kill(2)
// reaches only while `reaped_` is false under `lock_`.
//
// The pidfd is never shared with an event loop: an opening shares its flags between duplicates,
// and a non-blocking one would make reap() give up instead of waiting.
#include "VelmoraOutside/platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/ProcessHandle.h"

extern char** environ;

namespace velmora {

namespace {

// waitid's selector for a pidfd (Linux 5.4); the C library's headers lack the name.
constexpr idtype_t kPidfd = static_cast<idtype_t>(3);

void sendSignal(int pidfd, int signal) {
  ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

// Waits for the child of `pidfd` to end, reaping it unless `flags` holds WNOWAIT.
bool waitFor(int pidfd, siginfo_t& info, int flags) {
  return retryOnEintr([&] { return ::waitid(kPidfd, pidfd, &info, WEXITED | flags); }) == 0;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  Attributes() { ::posix_spawnattr_init(&attributes_); }
  ~Attributes() { ::posix_spawnattr_destroy(&attributes_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

std::optional<Process> Process::spawn(const Options& options) {
  std::string program = options.executable;
  if (program.empty()) return std::nullopt;
  if (program.front() != '/') {
    // The child changes folder before it executes the program: find a relative one from here.
    auto folder = FileSystem::workingFolder();
    if (!folder) return std::nullopt;
    program = *folder + (folder->back() == '/' ? "" : "/") + program;
  }

  UniqueFd null;
  if (options.input < 0 || options.output < 0 || options.errors < 0) {
    null.reset(retryOnEintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!null) return std::nullopt;
  }
  const auto orNull = [&](int fd) { return fd >= 0 ? fd : null.get(); };

  std::vector<char*> argv;
  argv.push_back(program.data());
  for (const auto& argument : options.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment)
      entries.push_back(name + "=" + value);
    for (auto& entry : entries)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  if (options.terminal && options.input < 0) return std::nullopt;
  // The child's own opening of its terminal, made by the new session's leader without
  // O_NOCTTY, makes it the session's controlling terminal with the leader's group in the
  // foreground; taking the foreground once more then fails when the terminal has not become the
  // child's (it is another session's), so that the start fails rather than runs without one.
  // Through /proc the opening reaches the very terminal, whichever pseudo-terminal instance it
  // is of.
  const std::string terminal = "/proc/self/fd/" + std::to_string(options.input);

  FileActions actions;
  Attributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if ((options.terminal
           ? ::posix_spawn_file_actions_addopen(actions.get(), 0, terminal.c_str(), O_RDWR, 0) !=
                     0 ||
                 ::posix_spawn_file_actions_addtcsetpgrp_np(actions.get(), 0) != 0
           : ::posix_spawn_file_actions_adddup2(actions.get(), orNull(options.input), 0) != 0) ||
      ::posix_spawn_file_actions_adddup2(actions.get(), orNull(options.output), 1) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), orNull(options.errors), 2) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0 ||
      (options.directory &&
       ::posix_spawn_file_actions_addchdir_np(actions.get(), options.directory->c_str()) != 0) ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
      ::posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
      ::posix_spawnattr_setpgroup(attributes.get(), 0) != 0 ||
      ::posix_spawnattr_setflags(attributes.get(),
                                 static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    (options.ownSession || options.terminal
                                                         ? POSIX_SPAWN_SETSID
                                                         : POSIX_SPAWN_SETPGROUP))) != 0) {
    return std::nullopt;
  }

  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                    options.environment ? envp.data() : environ) != 0) {
    return std::nullopt;
  }
  UniqueFd handle = ProcessHandle::open(pid);
  if (!handle) {
    ::kill(-pid, SIGKILL);  // not reaped yet, so the number is still the child's group's
    retryOnEintr([&] { return ::waitpid(pid, nullptr, 0); });
    return std::nullopt;
  }
  return Process(std::move(handle), pid);
}

std::optional<Process::InputChannel> Process::inputChannel() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  InputChannel channel{UniqueFd(ends[0]), UniqueFd(ends[1])};
  // One way only, like a pipe: the child reads, this process writes.
  ::shutdown(channel.child.get(), SHUT_WR);
  return channel;
}

std::optional<Process::OutputChannel> Process::outputChannel() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  OutputChannel channel{UniqueFd(ends[1]), UniqueFd(ends[0])};
  const int flags = ::fcntl(channel.reader.get(), F_GETFL);
  if (flags < 0 || ::fcntl(channel.reader.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::nullopt;
  }
  return channel;
}

Process::~Process() {
  if (!handle_) return;  // reaped, or moved from
  kill();
  reap();
}

std::optional<int> Process::reap() {
  siginfo_t info{};
  // Waits without reaping, so that the group's number stays the child's while its rest is
  // killed.
  if (!waitFor(handle_.get(), info, WNOWAIT)) return std::nullopt;
  {
    std::lock_guard guard(lock_);
    signalGroup(SIGKILL);
    info = siginfo_t{};
    if (!waitFor(handle_.get(), info, 0)) return std::nullopt;
    reaped_ = true;
    handle_.reset();  // of no more use: whoever still holds this object holds no descriptor
  }
  switch (info.si_code) {
    case CLD_EXITED:  // the exit code
      return info.si_status;
    case CLD_KILLED:  // the signal's number
    case CLD_DUMPED:
      endedBySignal_ = true;
      return info.si_status;
    default:
      return std::nullopt;
  }
}

UniqueFd Process::watchEnd() const {
  std::lock_guard guard(lock_);
  if (reaped_) return UniqueFd();
  return ProcessHandle::open(pid_);  // a new opening: unreaped, so the number is the child's
}

void Process::terminate() {
  std::lock_guard guard(lock_);
  signalGroup(SIGTERM);
  signalGroup(SIGCONT);
}

void Process::kill() {
  std::lock_guard guard(lock_);
  signalGroup(SIGKILL);
}

void Process::signal(int signal) {
  std::lock_guard guard(lock_);
  signalGroup(signal);
}

void Process::signalGroup(int signal) {
  if (reaped_ || pid_ <= 0) return;  // reaped, or moved from: no number of ours
  ::kill(-pid_, signal);
  if (::getpgid(pid_) != pid_) sendSignal(handle_.get(), signal);
}

}  // namespace velmora
