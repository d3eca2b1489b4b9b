// `hello` round trips through the helper's server against a bare Unix-socket echo server that
// reads the same request frame and writes a reply frame of the same size; a new connection for
// every request in both, from one client thread and from sixteen.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/Timing.h"

namespace velmora {

namespace {

const Bytes kRequest = bytesOf(R"({"hello":{}})");
const Bytes kReply = bytesOf(R"({"version":"1.0"})");

void roundTrip(const std::string& socketPath) {
  const auto outcome = HelperExchange::exchange(socketPath, kRequest, 600);
  if (outcome.reached == HelperExchange::Step::notConnected) {
    std::fprintf(stderr, "HelloBench: cannot connect to %s\n", socketPath.c_str());
    std::exit(1);
  }
  if (!outcome.reply || outcome.reply->size() != kReply.size()) std::exit(1);
}

// A bare echo server: one thread, blocking, one frame in and one frame out per connection.
void startEchoServer(const std::string& path) {
  auto address = LocalSocket::address(path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::exit(1);
  }
  std::thread([listener] {
    for (;;) {
      UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      if (HelperWire::read(fd.get())) HelperWire::write(kReply, fd.get());
    }
  }).detach();
}

double secondsPerRequest(const std::string& socketPath, int threads, int perThread) {
  return Timing::medianSeconds(1,
                               [&] {
                                 std::vector<std::thread> clients;
                                 for (int t = 0; t < threads; ++t) {
                                   clients.emplace_back([&] {
                                     for (int i = 0; i < perThread; ++i)
                                       roundTrip(socketPath);
                                   });
                                 }
                                 for (auto& client : clients)
                                   client.join();
                               }) /
         (threads * perThread);
}

}  // namespace

int run() {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("velmora-hello-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string helperPath = (folder / "helper.sock").string();
  const std::string echoPath = (folder / "echo.sock").string();

  HelperServer server(helperPath, "1.0", /*checksPeers=*/false);
  if (!server.start()) return 1;
  startEchoServer(echoPath);

  for (int threads : {1, 16}) {
    const int perThread = threads == 1 ? 1000 : 100;
    // Alternate the two so that a busy moment of the machine hits both alike; take medians.
    std::vector<double> echoTimes, helperTimes;
    for (int round = 0; round < 7; ++round) {
      echoTimes.push_back(secondsPerRequest(echoPath, threads, perThread));
      helperTimes.push_back(secondsPerRequest(helperPath, threads, perThread));
    }
    std::sort(echoTimes.begin(), echoTimes.end());
    std::sort(helperTimes.begin(), helperTimes.end());
    const double echoTime = echoTimes[echoTimes.size() / 2];
    const double helperTime = helperTimes[helperTimes.size() / 2];
    char what[96], name[32];
    std::snprintf(what, sizeof what, "hello, %d client thread(s): per request, helper vs echo",
                  threads);
    std::snprintf(name, sizeof name, "hello.threads_%d", threads);
    Timing::report(name, what, helperTime, echoTime, 1.5);
    std::printf("    helper %.0f round trips/s, echo %.0f round trips/s\n", 1 / helperTime,
                1 / echoTime);
  }
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace velmora

int main() {
  return velmora::run();
}
