/*
 * Reads facts about a process from /proc by its id, so the process need not be a child of this
 * one. A file or folder that cannot be opened gives 0, -1 or empty text, since a process may
 * vanish at any moment. Both memory figures share one search of the status file, while the child
 * list and the check for an ended process read through procText().
 */
#include "support/ProcessFacts.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace ProcessFacts {

namespace {

// The figure of /proc/<pid>/status named `key` ("VmRSS", "VmHWM") in bytes, or 0.
std::size_t statusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a key from matching a longer one. The figure is in KiB, and stoull skips the
    // blanks before it and stops at the unit: "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616.
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

std::size_t residentBytes(pid_t pid) {
  return statusBytes(pid, "VmRSS");
}

std::size_t peakResidentBytes(pid_t pid) {
  return statusBytes(pid, "VmHWM");
}

int openDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return -1;
    ++count;
  }
  return count;
}

std::string children(pid_t pid) {
  std::string children;
  std::error_code ignored;
  // The kernel lists children under the thread that started them, so the lists of all threads are
  // joined.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    children += procText((task.path() / "children").string());
  }
  return children;
}

std::string procText(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  return DescriptorReads::readToEnd<std::string>(file.get()).value_or("");
}

bool hasEnded(pid_t pid) {
  const std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ")", so the state is
  // looked for after the last one: "42 (a) b) Z 1" is a zombie. Empty text means the process is
  // gone.
  const auto state = stat.rfind(')');
  return state == std::string::npos || stat.compare(state, 4, ") Z ") == 0;
}

std::vector<std::string> runFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("velmora-run-")) names.push_back(name);
  }
  return names;
}

}  // namespace ProcessFacts

}  // namespace velmora
