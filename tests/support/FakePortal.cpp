/*
 * Runs the portal program as a child and reads back the requests it recorded in a temporary file.
 * The constructor polls until the portal's name has an owner, the child exits or 30 seconds pass,
 * and only the first sets ready_.
 */
#include "support/FakePortal.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora {

FakePortal::FakePortal(const SessionBus& bus, const std::vector<std::string>& arguments) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "velmora-portal-record-XXXXXX").string();
  // mkstemp writes the name it chose into `pattern`.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return;
  ::close(fd);
  record_ = pattern;
  std::vector<std::string> all = arguments;
  all.insert(all.end(), {"--record", record_});
  process_ = std::make_unique<ChildProcess>(
      VELMORA_FAKE_PORTAL_PROGRAM,
      ChildProcess::Options{.arguments = all,
                            .environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    if (bus.nameHasOwner("org.freedesktop.portal.Desktop")) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FakePortal::~FakePortal() {
  // The child is gone before its record file is removed.
  process_.reset();
  if (!record_.empty()) ::unlink(record_.c_str());
}

std::vector<std::map<std::string, std::string>> FakePortal::requests() const {
  std::vector<std::map<std::string, std::string>> requests;
  std::ifstream in(record_);
  std::map<std::string, std::string> current;
  // A record is a run of name=value lines closed by "end"; one not closed yet is left out. Only
  // the first '=' splits, so "title=a=b" gives "title" the value "a=b".
  for (std::string line; std::getline(in, line);) {
    if (line == "end") {
      requests.push_back(std::move(current));
      current.clear();
      continue;
    }
    const auto equals = line.find('=');
    current[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return requests;
}

}  // namespace velmora
