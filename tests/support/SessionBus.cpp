#include "support/SessionBus.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

SessionBus::SessionBus() {
  std::string pattern = (fs::temp_directory_path() / "velmora-bus-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  folder_ = pattern;
  const std::string socket = folder_ + "/bus";
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      ChildProcess::Options{
          .arguments = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket}});
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fs::exists(socket)) address_ = "unix:path=" + socket;
}

SessionBus::~SessionBus() {
  daemon_.reset();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

bool SessionBus::nameHasOwner(const std::string& name) const {
  const auto result =
      runProgram("/usr/bin/dbus-send",
                 {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return result.exitCode == 0 && result.output.find("boolean true") != std::string::npos;
}
