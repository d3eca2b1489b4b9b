#include "support/HelperProcess.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/ProcessFacts.h"
#include "support/RawClient.h"

namespace velmora {

HelperProcess::HelperProcess(const TempHome& home, std::vector<std::string> environment,
                             std::optional<int> maxOpenFiles, const std::string& program)
    : socketPath_(home.socketPath()) {
  auto env = home.userDatabaseEnvironment();
  env.insert(env.end(), environment.begin(), environment.end());
  process_ = std::make_unique<ChildProcess>(
      program, ChildProcess::Options{.environment = env, .maxOpenFiles = maxOpenFiles});
}

bool HelperProcess::waitUntilServing(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) return false;
    if (RawClient::exchange(socketPath_, std::string_view(R"({"hello":{}})"), 2)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

std::size_t statusFieldKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

}  // namespace

std::size_t HelperProcess::openDescriptors() const {
  return static_cast<std::size_t>(std::max(0, ProcessFacts::openDescriptors(process_->pid())));
}

std::size_t HelperProcess::settledDescriptors() const {
  std::size_t count = openDescriptors();
  for (int same = 0, i = 0; same < 10 && i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = openDescriptors();
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

std::string HelperProcess::children() const {
  std::string children;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(process_->pid()) + "/task", ignored)) {
    std::ifstream file(task.path() / "children");
    children += std::string(std::istreambuf_iterator<char>(file), {});
  }
  return children;
}

std::size_t HelperProcess::residentKiB() const {
  return statusFieldKiB(process_->pid(), "VmRSS");
}

std::size_t HelperProcess::peakResidentKiB() const {
  return statusFieldKiB(process_->pid(), "VmHWM");
}

}  // namespace velmora
