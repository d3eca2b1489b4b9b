#include "support/HelperProcess.h"

#include <chrono>
#include <thread>

#include "support/RawClient.h"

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
