// The two peer checks of HelperWire.
//
// A peer is trusted when the process that connected, at the time of the check, runs a program
// file whose appended signature matches its bytes, whose signer's chain leads to the anchors
// built into this program, and which satisfies the team's signing requirement; and when
// nothing foreign was forced into that process: no tracer is attached, and it was not started
// with the dynamic loader told to load other code (LD_PRELOAD, LD_AUDIT).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/SignatureCache.h"
#include "VelmoraOutside/SigningRequirement.h"
#include "VelmoraOutside/TrustAnchors.h"
#include "VelmoraOutside/platform/PeerCredentials.h"
#include "VelmoraOutside/platform/PeerProcess.h"

namespace HelperWire {
namespace {

// Variables that make the dynamic loader put other code into a program when it starts.
constexpr std::array<std::string_view, 2> kCodeInjectingVariables = {"LD_PRELOAD", "LD_AUDIT"};

// True when `fd` is a socket connected to a peer. (The kernel reports credentials also for a
// listening socket: its own.)
bool isConnected(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// The team's signing requirement, built from the build setting once. Never destroyed:
// connection tasks may still be checking peers while the process exits.
const std::optional<SigningRequirement>& teamRequirement() {
  static const auto* requirement = new std::optional<SigningRequirement>(
      SigningRequirement::parse(SigningRequirement::forTeam(teamID)));
  return *requirement;
}

SignatureCache& signatureCache() {
  // Never destroyed: connection tasks may still be checking peers while the process exits.
  static auto* cache = new SignatureCache;
  return *cache;
}

}  // namespace

bool peerIsSameUser(int fd) {
  auto peer = PeerCredentials::userId(fd);
  return peer && *peer == ::getuid() && isConnected(fd);
}

bool peerIsTrusted(int fd) {
  const auto& anchors = TrustAnchors::embedded();
  const auto& requirement = teamRequirement();
  if (!anchors || !requirement || !isConnected(fd)) return false;

  auto peer = PeerProcess::ofSocket(fd);
  if (!peer) return false;
  UniqueFd program = peer->openProgram();
  if (!program) return false;
  auto traced = peer->isTraced();
  if (!traced || *traced) return false;
  auto names = peer->startEnvironmentNames();
  if (!names) return false;
  for (std::string_view variable : kCodeInjectingVariables) {
    if (std::find(names->begin(), names->end(), variable) != names->end()) return false;
  }

  auto code = signatureCache().verify(program.get(), *anchors);
  if (!code || !requirement->isSatisfiedBy(*code)) return false;
  // Last, so that nothing judged above can belong to a process that ended meanwhile.
  return peer->isAlive();
}

}  // namespace HelperWire
