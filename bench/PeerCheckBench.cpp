// `hello` round trips from a signed 10 MB client to the helper's server with the peer check on,
// against the same with the check off, in one run (a new connection per request, the client a
// separate process). Also what one fresh verification of that client costs, which the check
// pays only the first time it meets the file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/helperside/Pem.h"
#include "VelmoraOutside/helperside/SignatureCache.h"
#include "VelmoraOutside/helperside/TrustAnchors.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/Timing.h"

namespace velmora {

namespace {

constexpr int kRequests = 2000;
constexpr std::size_t kPadding = 10 * 1000 * 1000;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "PeerCheckBench: %s\n", what);
  std::exit(1);
}

// The client's part: `count` hello round trips on new connections; prints seconds per request.
int runClient(const std::string& path, int count) {
  const Bytes request = bytesOf(R"({"hello":{}})");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!HelperExchange::exchange(path, request, 600).reply) return 1;  // refused or failed
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.9f\n", seconds / count);
  return 0;
}

// This program without its signature, 10 MB of padding after it, signed by the build's team.
Bytes paddedSignedCopy() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const Bytes self{std::istreambuf_iterator<char>(in), {}};
  const auto content = CodeSignature::unsignedContent(self);
  Bytes program(content.begin(), content.end());
  std::mt19937 random(7);
  for (std::size_t i = 0; i < kPadding; ++i)
    program.push_back(static_cast<std::uint8_t>(random()));
  auto certificates = Pem::certificates(fileText(VELMORA_SIGNING_CERT));
  if (!certificates) die("no signing certificate");
  auto identity = SigningIdentity::make(std::move(certificates->front()),
                                        Pem::privateKey(fileText(VELMORA_SIGNING_KEY)), {});
  if (!identity) die("no signing identity");
  auto signedProgram = CodeSignature::sign(program, *identity);
  if (!signedProgram) die("cannot sign");
  return *signedProgram;
}

// Runs the client program against `socket`; its seconds per request.
double clientSecondsPerRequest(const std::string& client, const std::string& socket) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const std::string count = std::to_string(kRequests);
    ::execl(client.c_str(), client.c_str(), "client", socket.c_str(), count.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[64] = {};
  const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the client was refused");
  return std::strtod(buffer, nullptr);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "client") return runClient(argv[2], std::atoi(argv[3]));

  const auto folder = std::filesystem::temp_directory_path() /
                      ("velmora-peer-check-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string checked = (folder / "checked.sock").string();
  const std::string unchecked = (folder / "unchecked.sock").string();
  const std::string client = (folder / "client").string();
  {
    const Bytes program = paddedSignedCopy();
    std::ofstream(client, std::ios::binary)
        .write(reinterpret_cast<const char*>(program.data()),
               static_cast<std::streamsize>(program.size()));
    std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  }

  HelperServer withCheck(checked, "1.0", /*checksPeers=*/true);
  HelperServer withoutCheck(unchecked, "1.0", /*checksPeers=*/false);
  if (!withCheck.start() || !withoutCheck.start()) die("cannot start the servers");

  // Alternate the two so that a busy moment of the machine hits both alike; take medians. The
  // first round warms up (the check meets the file for the first time there).
  std::vector<double> on, off;
  for (int round = 0; round < 8; ++round) {
    const double offTime = clientSecondsPerRequest(client, unchecked);
    const double onTime = clientSecondsPerRequest(client, checked);
    if (round == 0) continue;
    off.push_back(offTime);
    on.push_back(onTime);
  }
  Timing::report("peer_check.on_vs_off", "hello from a signed 10 MB client: check on vs off",
                 median(on), median(off), 2.0);

  // One fresh verification of the 10 MB client, as the check pays it for a new file.
  const auto& anchors = TrustAnchors::embedded();
  UniqueFd file(::open(client.c_str(), O_RDONLY | O_CLOEXEC));
  const double fresh = Timing::medianSeconds(5, [&] {
    SignatureCache cache;
    if (!cache.verify(file.get(), *anchors)) die("the client does not verify");
  });
  std::printf(
      "    fresh verification of the 10 MB client: %.3f ms; per request: check on %.3f ms,"
      " off %.3f ms\n",
      fresh * 1e3, median(on) * 1e3, median(off) * 1e3);
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
