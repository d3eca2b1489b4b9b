// The first `hello` when the helper is not running yet, against the helper's own start (from
// starting the program to its socket accepting) plus a `hello` to the running helper, all in one
// run, on two roads:
//   - socket activation: Debian's systemd-socket-activate listens on the helper's socket and
//     starts the helper, handing the socket over, when the connection comes;
//   - the session bus: the application's client (HelperClient, as a sandboxed application has
//     it) finds no helper, asks a private session bus to start it (the bus runs the helper from
//     its service file) and tries again as soon as the bus answers that it runs.
// Also the first `hello` to a helper started directly, sent as soon as its socket accepts, the
// bus's start alone, the processor time the helper spends until each moment, and what starting
// a program that does nothing but load the helper's libraries costs.
//
// The helper is the real one, checking its peers (this program is signed), for a temporary home
// named by a fake user database entry (nss_wrapper), with a runtime folder as a session gives
// it: like a helper started again after its idle exit, it answers this program from the
// verification an earlier start kept there. The first hello of a program that no earlier start
// verified (as after login or an update) is measured apart.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/helperside/KeptVerifications.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "VelmoraOutside/platform/Workspace.h"
#include "support/RawClient.h"
#include "support/Timing.h"

namespace velmora {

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
    runtime = folder + "/runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    socketPath = HelperWire::socketPath(home, false);
    std::ofstream(folder + "/passwd") << "velmorabench:x:" << ::getuid() << ":" << ::getgid()
                                      << ":Velmora Bench:" << home << ":/bin/sh\n";
    std::ofstream(folder + "/group") << "velmorabench:x:" << ::getgid() << ":\n";
    environment = {"PATH=/usr/bin:/bin",
                   "HOME=" + home,
                   "LD_PRELOAD=" VELMORA_NSS_WRAPPER,
                   "NSS_WRAPPER_PASSWD=" + folder + "/passwd",
                   "NSS_WRAPPER_GROUP=" + folder + "/group",
                   "XDG_RUNTIME_DIR=" + runtime};
  }
  ~Home() { std::filesystem::remove_all(folder); }

  std::string folder;
  std::string home;
  std::string container;
  std::string runtime;  // the user's runtime folder, as a session has one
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
  if (!RawClient::waitUntilListening(home.socketPath)) {
    die("the service manager never listened");
  }

  const auto start = Clock::now();
  UniqueFd fd = connectOnce(home.socketPath);
  if (!fd) die("the service manager did not listen");
  hello(fd);
  return secondsSince(start);
}

// A private session bus whose one service is the helper, run as the installed service file runs
// it, with the fake user database in the bus's environment for what it starts. Stopped, with the
// helper it started, when the object goes away.
class SessionBus {
 public:
  explicit SessionBus(const Home& home) {
    const std::string folder = home.folder + "/bus";
    std::filesystem::create_directories(folder + "/services");
    const std::string socket = folder + "/socket";
    std::ofstream(folder + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket << "</listen><auth>EXTERNAL</auth><servicedir>" << folder
        << "/services</servicedir><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder + "/services/" + helperId() + ".service")
        << "[D-BUS Service]\nName=" << helperId() << "\nExec=" << VELMORA_HELPER_PROGRAM << "\n";
    // The daemon's own messages go nowhere.
    daemon_.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                             "exec /usr/bin/dbus-daemon --config-file=" + folder +
                                                 "/bus.conf --nofork --nopidfile 2>/dev/null"},
                    home.environment);
    address_ = "unix:path=" + socket;
    for (int i = 0; i < 1000 && !connection_; ++i) {
      connection_ = connect();
      if (!connection_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!connection_) die("the session bus did not start");
  }
  ~SessionBus() {
    stopHelper();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  static std::string helperId() { return std::string(VelmoraBuild::helperBundleID); }

  // Kills the helper the bus started, if it runs, and waits until the bus has seen it go.
  void stopHelper() {
    const auto pid = helperProcess();
    if (pid < 0) return;
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (handle) {
      ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
      pollfd ended{handle.get(), POLLIN, 0};
      ::poll(&ended, 1, 20000);
    }
    const auto start = Clock::now();
    while (helperProcess() >= 0) {
      if (secondsSince(start) > 20) die("the helper's bus name stayed owned");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  GDBusConnection* connect() const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return connection;
  }

  // The process that owns the helper's name; -1 when none does.
  pid_t helperProcess() const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", helperId().c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

  std::string address_;
  std::optional<Started> daemon_;
  GDBusConnection* connection_ = nullptr;
};

// From the client's first try, with no helper running, to the reply of the helper the bus
// starts for it.
double startThroughSessionBus(const Home& home, SessionBus& bus) {
  bus.stopHelper();
  const HelperClient client(home.socketPath, /*launches=*/true, /*checksPeer=*/true);
  asio::io_context loop;
  bool answered = false;
  const auto start = Clock::now();
  asio::co_spawn(loop, client.send(HelperRequest{HelperRequest::Hello{}}, 30),
                 [&](std::exception_ptr, std::optional<HelperReply> reply) {
                   answered = reply && reply->version;
                 });
  loop.run();
  const double seconds = secondsSince(start);
  if (!answered) die("the helper the bus started did not answer");
  return seconds;
}

// From asking the bus to start the helper to the bus's answer that it runs (it answers once the
// helper owns its name, which it takes when it serves).
double sessionBusStartAlone(SessionBus& bus) {
  bus.stopHelper();
  const auto start = Clock::now();
  if (!Workspace::open(SessionBus::helperId())) die("the bus did not start the helper");
  return secondsSince(start);
}
}  // namespace

int run() {
  Home home;
  SessionBus bus(home);
  // The client and the workspace find the session bus where an application finds it.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  std::vector<double> accepting, firstHello, warmHello, activated, unknownActivated, throughBus,
      busStart, acceptingProcessor, firstHelloProcessor, emptyProgram;
  // Alternate the roads so that a busy moment of the machine hits both alike; take medians.
  for (int round = 0; round < kRounds; ++round) {
    const DirectStart direct = startDirectly(home);
    accepting.push_back(direct.accepting);
    firstHello.push_back(direct.firstHello);
    warmHello.push_back(direct.warmHello);
    acceptingProcessor.push_back(direct.acceptingProcessor);
    firstHelloProcessor.push_back(direct.firstHelloProcessor);
    activated.push_back(startBySocketActivation(home));
    // As at the first start after login or an update: nothing kept from earlier starts.
    std::filesystem::remove_all(KeptVerifications::folderIn(home.runtime));
    unknownActivated.push_back(startBySocketActivation(home));
    throughBus.push_back(startThroughSessionBus(home, bus));
    busStart.push_back(sessionBusStartAlone(bus));
    bus.stopHelper();
    emptyProgram.push_back(emptyProgramRun(home));
  }

  const double start = median(accepting), warm = median(warmHello);
  std::printf("helper's own start (exec to accepting) %.3f ms, warm hello %.3f ms, %d rounds\n",
              start * 1e3, warm * 1e3, kRounds);
  Timing::report("cold_start.socket_activation",
                 "socket activation: first hello vs own start + warm hello", median(activated),
                 start + warm, 1.3);
  // It adds the bus's own start of a process.
  Timing::report("cold_start.session_bus", "session bus: first hello vs own start + warm hello",
                 median(throughBus), start + warm, 3.0);
  std::printf(
      "    first hello: socket activation %.3f ms, session bus %.3f ms, direct start %.3f ms "
      "(sent as soon as the socket accepts)\n",
      median(activated) * 1e3, median(throughBus) * 1e3, median(firstHello) * 1e3);
  std::printf(
      "    first hello of a program no earlier start of the helper verified (it verifies it "
      "afresh): socket activation %.3f ms\n",
      median(unknownActivated) * 1e3);
  std::printf(
      "    session bus: its start alone (asked to start until it answers that the helper runs) "
      "%.3f ms; the client tries again as soon as it answers\n",
      median(busStart) * 1e3);
  std::printf(
      "    helper's processor time: %.3f ms until accepting, %.3f ms until the first reply\n",
      median(acceptingProcessor) * 1e3, median(firstHelloProcessor) * 1e3);
  std::printf(
      "    a program that does nothing, linked with the helper's libraries: %.3f ms to its end\n",
      median(emptyProgram) * 1e3);
  return 0;
}

}  // namespace velmora

int main() {
  return velmora::run();
}
