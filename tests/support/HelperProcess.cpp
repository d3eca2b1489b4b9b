/*
 * Runs the helper as a child process set up for a test's home and measures it from outside by its
 * pid. The constructor returns without waiting, so a test calls waitUntilServing() before relying
 * on the socket.
 */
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
  // No Flatpak place (never the runtime folder of the session the tests run in) unless the
  // test gives one.
  env.push_back("XDG_RUNTIME_DIR=");
  // The test's entries come last because the later of two with the same name wins in the child.
  env.insert(env.end(), environment.begin(), environment.end());
  process_ = std::make_unique<ChildProcess>(
      program, ChildProcess::Options{.environment = env, .maxOpenFiles = maxOpenFiles});
}

bool HelperProcess::waitUntilServing(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // A helper that has exited ends the wait early.
    if (!process_->running()) return false;
    if (RawClient::exchange(socketPath_, std::string_view(R"({"hello":{}})"), 2)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::size_t HelperProcess::openDescriptors() const {
  // A negative count becomes 0 instead of wrapping to a huge unsigned number.
  return static_cast<std::size_t>(std::max(0, ProcessFacts::openDescriptors(process_->pid())));
}

std::size_t HelperProcess::settledDescriptors(int steadyChecks) const {
  std::size_t count = openDescriptors();
  // Settled means `steadyChecks` repeats in a row: with 3, the counts 9, 8, 8, 8, 8 return 8.
  // After 1000 rounds, about ten seconds, the latest count is returned even if it still changes.
  for (int same = 0, i = 0; same < steadyChecks && i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = openDescriptors();
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

std::string HelperProcess::children() const {
  return ProcessFacts::children(process_->pid());
}

std::size_t HelperProcess::residentKiB() const {
  return ProcessFacts::residentBytes(process_->pid()) / 1024;
}

std::size_t HelperProcess::peakResidentKiB() const {
  return ProcessFacts::peakResidentBytes(process_->pid()) / 1024;
}

}  // namespace velmora
