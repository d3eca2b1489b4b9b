// The first `hello` when the helper is not running yet, started through socket activation
// (Debian's systemd-socket-activate listens on the helper's socket and starts the helper, handing
// the socket over, when the connection comes), against the helper's own start (from starting the
// program to its socket accepting) plus a `hello` to the running helper, all in one run. Also the
// first `hello` to a helper started directly, sent as soon as its socket accepts, the processor
// time the helper spends until each moment, and what starting a program that does nothing but
// load the helper's libraries costs.
//
// The helper is the real one, checking its peers (this program is signed), for a temporary home
// named by a fake user database entry (nss_wrapper).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/Timing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kWarmHellosPerRound = 20;

const Bytes kHello = bytesOf(R"({"hello":{}})");

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ColdStartBench: %s\n", what);
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A temporary real home with the application's container, named by a fake user database.
struct Home {
  Home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-cold-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    folder = pattern;
    home = folder + "/home";
    container = home + "/Library/Containers/" + std::string(VelmoraBuild::appBundleID) + "/Data";
    std::filesystem::create_directories(container);
    socketPath = HelperWire::socketPath(home, false);
    std::ofstream(folder + "/passwd") << "velmorabench:x:" << ::getuid() << ":" << ::getgid()
                                      << ":Velmora Bench:" << home << ":/bin/sh\n";
    std::ofstream(folder + "/group") << "velmorabench:x:" << ::getgid() << ":\n";
    environment = {"PATH=/usr/bin:/bin", "HOME=" + home, "LD_PRELOAD=" VELMORA_NSS_WRAPPER,
                   "NSS_WRAPPER_PASSWD=" + folder + "/passwd",
                   "NSS_WRAPPER_GROUP=" + folder + "/group"};
  }
  ~Home() { std::filesystem::remove_all(folder); }

  std::string folder;
  std::string home;
  std::string container;
  std::string socketPath;
  std::vector<std::string> environment;  // what the helper starts with, either way
};

// A started program, killed and reaped when the object goes away.
class Started {
 public:
  pid_t pid() const { return pid_; }

  Started(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& variable : environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      die("posix_spawn");
    }
  }
  ~Started() {
    if (!ended_) ::kill(pid_, SIGKILL);
    waitForEnd();
  }

  // Waits until the program ends and reaps it.
  void waitForEnd() {
    int status = 0;
    while (!ended_ && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Watches the container folder for the socket file's creation.
class SocketWatch {
 public:
  explicit SocketWatch(const Home& home) : name_(".velmora-helper.sock") {
    std::filesystem::remove(home.socketPath);
    fd_.reset(::inotify_init1(IN_CLOEXEC));
    if (!fd_ || ::inotify_add_watch(fd_.get(), home.container.c_str(), IN_CREATE) < 0) {
      die("inotify");
    }
  }

  // Waits until the socket file is made.
  void waitForSocket() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
      if (length <= 0) die("inotify read");
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) return;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  std::string name_;
  UniqueFd fd_;
};

// Waits until a stream socket listens at `path`, as the kernel's table of Unix sockets shows it,
// without connecting to it.
void waitUntilListening(const std::string& path) {
  constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
  const auto start = Clock::now();
  for (;;) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // Num RefCount Protocol Flags Type St Inode Path
      std::istringstream fields(line);
      std::string number, references, protocol, flags, type, state, inode, name;
      fields >> number >> references >> protocol >> flags >> type >> state >> inode;
      std::getline(fields >> std::ws, name);
      if (name == path && (std::stoul(flags, nullptr, 16) & kAcceptsConnections) != 0) return;
    }
    if (secondsSince(start) > 20) die("the service manager never listened");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

UniqueFd connectOnce(const std::string& path) {
  const auto address = LocalSocket::address(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return UniqueFd();
  }
  return fd;
}

void hello(const UniqueFd& fd) {
  if (!fd || !HelperWire::write(kHello, fd.get()) || !HelperWire::read(fd.get())) {
    die("hello was not answered");
  }
}

// The processor time all threads of `pid` have used so far, in seconds.
double processorSeconds(pid_t pid) {
  double total = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    total += nanoseconds / 1e9;
  }
  return total;
}

struct DirectStart {
  double accepting;   // from starting the program to its socket accepting a connection
  double firstHello;  // from starting the program to the reply to a hello sent at that moment
  double warmHello;   // a hello to the running helper (median of the round)
  double acceptingProcessor;   // processor time the helper used until accepting
  double firstHelloProcessor;  // ... and until it answered the first hello
};

DirectStart startDirectly(const Home& home) {
  SocketWatch watch(home);
  const auto start = Clock::now();
  Started helper({VELMORA_HELPER_PROGRAM}, home.environment);
  watch.waitForSocket();
  // Bound; listening a moment later.
  UniqueFd fd;
  while (!(fd = connectOnce(home.socketPath))) {
    if (secondsSince(start) > 20) die("the helper never listened");
    std::this_thread::yield();
  }
  DirectStart result{};
  result.accepting = secondsSince(start);
  result.acceptingProcessor = processorSeconds(helper.pid());
  hello(fd);
  result.firstHello = secondsSince(start);
  result.firstHelloProcessor = processorSeconds(helper.pid());

  std::vector<double> warm;
  for (int i = 0; i < kWarmHellosPerRound; ++i) {
    const auto begin = Clock::now();
    hello(connectOnce(home.socketPath));
    warm.push_back(secondsSince(begin));
  }
  result.warmHello = median(warm);
  return result;
}

// From starting a program that does nothing, linked with the helper's libraries, to its end.
double emptyProgramRun(const Home& home) {
  const auto start = Clock::now();
  Started({VELMORA_EMPTY_PROGRAM}, home.environment).waitForEnd();
  return secondsSince(start);
}

// From connecting to the service manager's socket to the reply of the helper it starts.
double startBySocketActivation(const Home& home) {
  std::filesystem::remove(home.socketPath);
  std::vector<std::string> arguments = {VELMORA_SOCKET_ACTIVATE_PROGRAM,
                                        "--listen=" + home.socketPath};
  for (const auto& variable : home.environment) {
    if (!variable.starts_with("PATH=") && !variable.starts_with("HOME=")) {
      arguments.push_back("--setenv=" + variable);  // PATH and HOME it passes on by itself
    }
  }
  arguments.push_back(VELMORA_HELPER_PROGRAM);
  Started manager(arguments, {"PATH=/usr/bin:/bin", "HOME=" + home.home, "SYSTEMD_LOG_LEVEL=err"});
  waitUntilListening(home.socketPath);

  const auto start = Clock::now();
  UniqueFd fd = connectOnce(home.socketPath);
  if (!fd) die("the service manager did not listen");
  hello(fd);
  return secondsSince(start);
}

}  // namespace

int main() {
  Home home;
  std::vector<double> accepting, firstHello, warmHello, activated, acceptingProcessor,
      firstHelloProcessor, emptyProgram;
  // Alternate the roads so that a busy moment of the machine hits both alike; take medians.
  for (int round = 0; round < kRounds; ++round) {
    const DirectStart direct = startDirectly(home);
    accepting.push_back(direct.accepting);
    firstHello.push_back(direct.firstHello);
    warmHello.push_back(direct.warmHello);
    acceptingProcessor.push_back(direct.acceptingProcessor);
    firstHelloProcessor.push_back(direct.firstHelloProcessor);
    activated.push_back(startBySocketActivation(home));
    emptyProgram.push_back(emptyProgramRun(home));
  }

  const double start = median(accepting), warm = median(warmHello);
  std::printf("helper's own start (exec to accepting) %.3f ms, warm hello %.3f ms, %d rounds\n",
              start * 1e3, warm * 1e3, kRounds);
  Timing::report("socket activation: first hello vs own start + warm hello", median(activated),
                 start + warm, 1.5);
  std::printf(
      "    first hello: socket activation %.3f ms, direct start %.3f ms (sent as soon as "
      "the socket accepts)\n",
      median(activated) * 1e3, median(firstHello) * 1e3);
  std::printf(
      "    helper's processor time: %.3f ms until accepting, %.3f ms until the first reply\n",
      median(acceptingProcessor) * 1e3, median(firstHelloProcessor) * 1e3);
  std::printf(
      "    a program that does nothing, linked with the helper's libraries: %.3f ms to its end\n",
      median(emptyProgram) * 1e3);
}
