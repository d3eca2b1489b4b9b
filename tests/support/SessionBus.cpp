#include "support/SessionBus.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/ProcessHandle.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/ProcessFacts.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

ProgramResult busCall(const std::string& address, const std::vector<std::string>& call) {
  std::vector<std::string> arguments = {"--bus=" + address, "--print-reply",
                                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus"};
  arguments.insert(arguments.end(), call.begin(), call.end());
  return runProgram("/usr/bin/dbus-send", arguments);
}

// Kills the process `pid`, when it still runs with `marker` in its environment, and waits (a
// few seconds at most) until it has ended, though it is not a child of this one.
void killAndWait(pid_t pid, const std::string& marker) {
  UniqueFd handle = ProcessHandle::open(pid);
  if (!handle) return;
  const std::string entries = ProcessFacts::procText("/proc/" + std::to_string(pid) + "/environ");
  if (entries.find(marker) == std::string::npos) return;  // not one of ours any more
  ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
  pollfd ended{handle.get(), POLLIN, 0};
  ::poll(&ended, 1, 5000);
}

// Whether something listens on the Unix socket at `path`.
bool accepts(const std::string& path) {
  auto address = LocalSocket::address(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return address && fd &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
}

}  // namespace

SessionBus::SessionBus(Services services) {
  std::string pattern = (fs::temp_directory_path() / "velmora-bus-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  folder_ = pattern;
  const std::string socket = folder_ + "/bus";
  fs::create_directories(folder_ + "/services");
  std::ofstream(folder_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << socket
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>"
      << folder_ << "/services</servicedir>\n"
      << (services == Services::alsoStandard ? "  <standard_session_servicedirs/>\n" : "")
      << "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  // What it starts serves no Flatpak of the session the tests run in.
  std::vector<std::string> environment = {"XDG_RUNTIME_DIR="};
  if (services == Services::alsoStandard) {
    // The standard folders are the system's, none of the real user's.
    environment.push_back("XDG_DATA_HOME=" + folder_ + "/data");
    environment.push_back("XDG_DATA_DIRS=/usr/local/share:/usr/share");
  }
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      ChildProcess::Options{
          .arguments = {"--config-file=" + folder_ + "/bus.conf", "--nofork", "--nopidfile"},
          .environment = environment});
  // The socket file appears before the daemon listens on it: wait until it accepts.
  for (int i = 0; i < 500 && !accepts(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (accepts(socket)) address_ = "unix:path=" + socket;
}

SessionBus::~SessionBus() {
  // What the bus started outlives it unless it is ended here: the bus lets go of a service
  // once it has started.
  std::ifstream started(folder_ + "/started");
  for (pid_t pid; started >> pid;)
    killAndWait(pid, "DBUS_SESSION_BUS_ADDRESS=" + address_);
  daemon_.reset();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

bool SessionBus::nameHasOwner(const std::string& name) const {
  const auto result = busCall(address_, {"org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return result.exitCode == 0 && result.output.find("boolean true") != std::string::npos;
}

bool SessionBus::waitUntilOwned(const std::string& name, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!nameHasOwner(name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<pid_t> SessionBus::ownerProcessId(const std::string& name) const {
  const auto result =
      busCall(address_, {"org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
  const auto at = result.output.find("uint32 ");
  if (result.exitCode != 0 || at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(result.output.substr(at + 7)));
}

void SessionBus::addService(const std::string& name, const std::vector<std::string>& command,
                            const std::vector<std::string>& environment) {
  // Every service started notes its process id, for the destructor.
  std::string exec = "/bin/sh -c 'echo $$ >>" + folder_ + "/started; exec /usr/bin/env " +
                     "DBUS_SESSION_BUS_ADDRESS=" + address_;
  for (const auto& entry : environment)
    exec += " " + entry;
  for (const auto& part : command)
    exec += " " + part;
  exec += "'";
  std::ofstream(folder_ + "/services/" + name + ".service")
      << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
  busCall(address_, {"org.freedesktop.DBus.ReloadConfig"});
}

bool SessionBus::setActivationEnvironment(const std::vector<std::string>& environment) const {
  std::string pairs;
  for (const auto& entry : environment) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) return false;
    pairs += (pairs.empty() ? "" : ",") + entry.substr(0, equals) + "," + entry.substr(equals + 1);
  }
  return busCall(address_, {"org.freedesktop.DBus.UpdateActivationEnvironment",
                            "dict:string:string:" + pairs})
             .exitCode == 0;
}

}  // namespace velmora
